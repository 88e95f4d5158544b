// A small client of the W3C WebDriver HTTP API (as chromedriver serves it), enough to drive
// a page in a test: navigate, find elements, type, click, read the page.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace kyr::test {

// Session capabilities for headless Chromium at `binary` with its own profile in `profile_dir`
// (created), the quiet start-up switches every test wants, then `extra_args`. An empty
// `page_load_strategy` keeps the driver's default.
nlohmann::json HeadlessChromiumCapabilities(const std::string& binary, const std::filesystem::path& profile_dir,
                                            const std::vector<std::string>& extra_args = {},
                                            const std::string& page_load_strategy = "eager");

class WebDriverSession {
 public:
  // Opens a session at the driver on `driver_url` with the given capabilities.
  static Result<WebDriverSession> Open(std::string driver_url, const nlohmann::json& capabilities);
  ~WebDriverSession();
  WebDriverSession(WebDriverSession&& other) noexcept;
  WebDriverSession& operator=(WebDriverSession&&) = delete;

  Result<void> Navigate(const std::string& url);
  Result<std::string> CurrentUrl();
  Result<std::string> Source();
  // The element id of the first match of a CSS selector.
  Result<std::string> Find(const std::string& css);
  Result<void> Type(const std::string& element, const std::string& text);
  Result<void> Clear(const std::string& element);
  Result<void> Click(const std::string& element);
  Result<bool> Displayed(const std::string& element);
  Result<std::string> Attribute(const std::string& element, const std::string& name);
  Result<nlohmann::json> Cookies();
  // The visible part of the page as PNG bytes.
  Result<std::string> Screenshot();

 private:
  WebDriverSession(std::string driver_url, std::string id) : driver_url_(std::move(driver_url)), id_(std::move(id)) {}
  // Sends one command and gives the "value" member of the answer.
  Result<nlohmann::json> command(const std::string& method, const std::string& path,
                                 const nlohmann::json& body = nullptr);

  std::string driver_url_;
  std::string id_;
};

// Fills in the agent's login form on the current page and sends it.
Result<void> SubmitLoginForm(WebDriverSession& browser, const std::string& user, const std::string& password);

}  // namespace kyr::test
