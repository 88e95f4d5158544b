/*
 * Drives a browser by sending blocking HTTP requests with JSON bodies to a WebDriver server. Every
 * command ends in send, which makes one exchange through libcurl and reduces the answer to its
 * "value" member or an error. A session must be opened first; its id then goes into the path of
 * each later command, and the destructor ends it at the driver. Find gives element ids that Type,
 * Clear, Click, Displayed and Attribute take. SubmitLoginForm chains these calls and stops at the
 * first failure.
 */
#include "webdriver_client.h"

#include <curl/curl.h>

#include <memory>

#include "common/base_encoding.h"

namespace kyr::test {
namespace {

// The fixed key under which the WebDriver standard wraps an element id in JSON.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// libcurl may call this several times for one answer, so it appends. Returning anything but the
// full size would abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Transport errors, answers that are not the expected JSON and errors reported by the driver all
// come back as a failed Result. The HTTP status is not looked at, since a driver error is
// recognised by its body.
Result<nlohmann::json> send(const std::string& method, const std::string& url, const nlohmann::json& body) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  std::string answer;
  // A null body becomes an empty payload. The string must live until the transfer ends, because
  // CURLOPT_POSTFIELDS keeps only the pointer.
  std::string payload = body.is_null() ? std::string() : body.dump();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  // The star turns off proxies for all hosts, including those named in environment variables, so
  // the driver is reached directly.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  // The limit covers the whole exchange, including the time the driver holds its answer while a
  // page loads.
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  if (method == "POST") {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  if (auto rc = curl_easy_perform(curl.get()); rc != CURLE_OK) return Fail(curl_easy_strerror(rc));
  // The false argument turns off exceptions: bad JSON gives a discarded value, tested on the next
  // line.
  auto json = nlohmann::json::parse(answer, nullptr, false);
  if (json.is_discarded() || !json.contains("value")) return Fail("webdriver: unexpected answer " + answer);
  auto& value = json["value"];
  // A failed command looks like {"value": {"error": "no such element", ...}}, so an object with
  // that member is never a normal result here.
  if (value.is_object() && value.contains("error")) return Fail("webdriver: " + value.dump());
  return value;
}

}  // namespace

// The URL must have no trailing slash, because paths starting with one are appended to it.
Result<WebDriverSession> WebDriverSession::Open(std::string driver_url, const nlohmann::json& capabilities) {
  auto value = send("POST", driver_url + "/session", {{"capabilities", capabilities}});
  if (!value) return std::unexpected(value.error());
  return WebDriverSession(std::move(driver_url), (*value)["sessionId"].get<std::string>());
}

// An empty id marks a moved-from session, which has nothing to end. The result is dropped because
// a destructor cannot report it.
WebDriverSession::~WebDriverSession() {
  if (!id_.empty()) (void)send("DELETE", driver_url_ + "/session/" + id_, nullptr);
}

// The exchange leaves the source with an empty id, which a plain string move does not promise.
// Without it both objects could delete the same session.
WebDriverSession::WebDriverSession(WebDriverSession&& other) noexcept
    : driver_url_(std::move(other.driver_url_)), id_(std::exchange(other.id_, {})) {}

Result<nlohmann::json> WebDriverSession::command(const std::string& method, const std::string& path,
                                                 const nlohmann::json& body) {
  return send(method, driver_url_ + "/session/" + id_ + path, body);
}

Result<void> WebDriverSession::Navigate(const std::string& url) {
  auto r = command("POST", "/url", {{"url", url}});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::string> WebDriverSession::CurrentUrl() {
  auto r = command("GET", "/url");
  if (!r) return std::unexpected(r.error());
  return r->get<std::string>();
}

Result<std::string> WebDriverSession::Source() {
  auto r = command("GET", "/source");
  if (!r) return std::unexpected(r.error());
  return r->get<std::string>();
}

Result<std::string> WebDriverSession::Find(const std::string& css) {
  auto r = command("POST", "/element", {{"using", "css selector"}, {"value", css}});
  if (!r) return std::unexpected(r.error());
  // The answer is an object such as {kElementKey: id}; only the id is kept.
  return (*r)[kElementKey].get<std::string>();
}

Result<void> WebDriverSession::Type(const std::string& element, const std::string& text) {
  auto r = command("POST", "/element/" + element + "/value", {{"text", text}});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> WebDriverSession::Clear(const std::string& element) {
  // Sends {} instead of the default empty payload, since WebDriver expects a JSON object in every
  // POST.
  auto r = command("POST", "/element/" + element + "/clear", nlohmann::json::object());
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> WebDriverSession::Click(const std::string& element) {
  auto r = command("POST", "/element/" + element + "/click", nlohmann::json::object());
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<bool> WebDriverSession::Displayed(const std::string& element) {
  auto r = command("GET", "/element/" + element + "/displayed");
  if (!r) return std::unexpected(r.error());
  return r->get<bool>();
}

Result<std::string> WebDriverSession::Attribute(const std::string& element, const std::string& name) {
  // Reads the live DOM property, not the HTML attribute, so "value" gives what has been typed into
  // a field.
  auto r = command("GET", "/element/" + element + "/property/" + name);
  if (!r) return std::unexpected(r.error());
  // Other types are returned as JSON text: true becomes "true" and a missing property "null".
  return r->is_string() ? r->get<std::string>() : r->dump();
}

Result<nlohmann::json> WebDriverSession::Cookies() { return command("GET", "/cookie"); }

Result<std::string> WebDriverSession::Screenshot() {
  auto r = command("GET", "/screenshot");
  if (!r) return std::unexpected(r.error());
  if (!r->is_string()) return Fail("webdriver: screenshot is not text");
  return common::Base64Decode(r->get<std::string>());
}

nlohmann::json HeadlessChromiumCapabilities(const std::string& binary, const std::filesystem::path& profile_dir,
                                            const std::vector<std::string>& extra_args,
                                            const std::string& page_load_strategy) {
  // An existing directory is fine; a failure to create it throws instead of giving a Result.
  std::filesystem::create_directories(profile_dir);
  nlohmann::json args = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update", "--disable-sync",
                         "--disable-dev-shm-usage", "--user-data-dir=" + profile_dir.string()};
  for (const auto& arg : extra_args) args.push_back(arg);
  nlohmann::json match = {{"browserName", "chrome"}, {"goog:chromeOptions", {{"binary", binary}, {"args", args}}}};
  if (!page_load_strategy.empty()) match["pageLoadStrategy"] = page_load_strategy;
  return {{"alwaysMatch", match}};
}

// All three elements are looked up before anything is typed, so a missing one leaves the form
// untouched. Success means that the click was carried out, not that the login was accepted.
Result<void> SubmitLoginForm(WebDriverSession& browser, const std::string& user, const std::string& password) {
  auto name = browser.Find("#kyr-username");
  if (!name) return std::unexpected(name.error());
  auto pass = browser.Find("#kyr-password");
  if (!pass) return std::unexpected(pass.error());
  auto button = browser.Find("button[type=submit]");
  if (!button) return std::unexpected(button.error());
  if (auto cleared = browser.Clear(*name); !cleared) return cleared;
  if (auto typed = browser.Type(*name, user); !typed) return typed;
  if (auto typed = browser.Type(*pass, password); !typed) return typed;
  return browser.Click(*button);
}

}  // namespace kyr::test
