// A real browser (headless Chromium driven through chromedriver) walks the login page:
// protected page, wrong then right credentials, back at the original URL, sign-out.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/base_encoding.h"
#include "endpoint/auth/auth_page.h"
#include "loopback_server.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "webdriver_client.h"

namespace kyr::endpoint::auth {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kChromeDriver = "/usr/bin/chromedriver";

// Polls `probe` until it gives true or `limit` passes (the browser loads pages on its own time).
template <typename F>
bool Eventually(F probe, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (probe()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(BrowserLogin, WrongThenRightCredentialsThenSignOut) {
  if (!std::filesystem::exists(kChromium) || !std::filesystem::exists(kChromeDriver)) {
    GTEST_SKIP() << "chromium and chromium-driver are not installed (scripts/setup installs them)";
  }
  AuthPageConfig config{.username = "ann", .password = "s3cret"};
  auto lan = http::HandlerFunc([](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    w.Header().set(http::bhttp::field::content_type, "text/html; charset=utf-8");
    co_await http::WriteResponse(w, "<!DOCTYPE html><title>LAN</title><p id=\"lan\">LAN " + std::string(req.Target()) + "</p>");
  });
  LoopbackServer site(MiddlewareAuthPage(config, lan));

  test::TempDir dir;
  auto port = test::FreeLoopbackPort();
  test::ChildProcess driver({kChromeDriver, "--port=" + std::to_string(port)}, dir.Path() / "chromedriver.log");
  ASSERT_TRUE(test::WaitForLoopbackPort(port, driver)) << test::LogTail(dir.Path() / "chromedriver.log");

  auto capabilities = test::HeadlessChromiumCapabilities(kChromium, dir.Path() / "profile");
  auto session = test::WebDriverSession::Open("http://127.0.0.1:" + std::to_string(port), capabilities);
  ASSERT_TRUE(session.has_value()) << session.error().Text() << test::LogTail(dir.Path() / "chromedriver.log");
  auto& browser = *session;

  auto sourceHas = [&](std::string_view text) {
    auto source = browser.Source();
    return source && source->find(text) != std::string::npos;
  };
  auto submit = [&](const std::string& user, const std::string& password) {
    auto sent = SubmitLoginForm(browser, user, password);
    ASSERT_TRUE(sent) << sent.error().Text();
  };

  // A protected page shows the form, remembering where the visitor wanted to go.
  const std::string app = site.Url() + "/app?x=1";
  ASSERT_TRUE(browser.Navigate(app));
  ASSERT_TRUE(Eventually([&] { return sourceHas("Authentication Required"); }));
  auto hidden = browser.Find("#redirectUrl");
  ASSERT_TRUE(hidden);
  EXPECT_EQ(browser.Attribute(*hidden, "value").value_or(""), common::Base64Encode("/app?x=1"));
  auto error_line = browser.Find("#kyr-login-error");
  ASSERT_TRUE(error_line);
  EXPECT_FALSE(browser.Displayed(*error_line).value_or(true));

  // Wrong password: the form again, with the error line visible.
  submit("ann", "wrong");
  ASSERT_TRUE(Eventually([&] {
    auto line = browser.Find("#kyr-login-error");
    return line && browser.Displayed(*line).value_or(false);
  }));
  EXPECT_EQ(browser.CurrentUrl().value_or(""), app);

  // Right password: back at the original path and query, past the middleware.
  submit("ann", "s3cret");
  ASSERT_TRUE(Eventually([&] { return sourceHas("LAN /app?x=1"); })) << browser.Source().value_or("");
  EXPECT_EQ(browser.CurrentUrl().value_or(""), app);
  auto cookies = browser.Cookies();
  ASSERT_TRUE(cookies);
  ASSERT_EQ(cookies->size(), 1u) << cookies->dump();
  EXPECT_EQ((*cookies)[0]["name"], "_kyr_auth");

  // Sign-out clears the cookie and sends the browser to "/", which asks for a login again.
  ASSERT_TRUE(browser.Navigate(site.Url() + "/kyr_auth/sign_out"));
  ASSERT_TRUE(Eventually([&] { return sourceHas("Authentication Required"); }));
  EXPECT_EQ(browser.CurrentUrl().value_or(""), site.Url() + "/");
  EXPECT_TRUE(browser.Cookies().value_or(nlohmann::json::array({1})).empty());
  ASSERT_TRUE(browser.Navigate(app));
  ASSERT_TRUE(Eventually([&] { return sourceHas("Authentication Required"); }));
}

}  // namespace
}  // namespace kyr::endpoint::auth
