// Headless Chromium, driven through chromedriver, visits what the real keloway binary publishes
// through keloway-devserver: the public names resolve to the devserver's HTTPS port as they
// would resolve to the hosted side, and every certificate the browser meets comes from the
// devserver's CA.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "endpoint/auth/webdriver_client.h"
#include "support/child_process.h"
#include "support/file_facts.h"
#include "support/keloway_env.h"
#include "support/scripted_http_service.h"
#include "support/temp_dir.h"
#include "support/tls_pin.h"

namespace kyr::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kChromeDriver = "/usr/bin/chromedriver";

const nlohmann::json kScenario = nlohmann::json::parse(R"({
  "credentials": {"email": "me@example.com", "token": "tok", "agentName": "office"},
  "plan": {"name": "Starter",
           "limits": {"data": "10GiB", "bandwidth": "", "aliveConnection": 50, "connection": 300, "request": 1000,
                      "timeoutDuration": "2h"}},
  "balance": {"validTill": "2030-01-01T00:00:00Z", "dataBalance": 5368709120, "extraDataBalance": 0}
})");

// Polls `probe` until it gives true or `limit` passes (pages and tunnels come up on their own time).
template <typename F>
bool Eventually(F probe, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (probe()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A LAN web service on a thread of its own: every path answers a page that names it.
class LanService {
 public:
  LanService()
      : service_(ioc_.get_executor(), [](const std::string& path) {
          std::string body = "<!DOCTYPE html><title>LAN</title><p id=\"lan\">LAN " + path + "</p>";
          return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body;
        }),
        thread_([this] { ioc_.run(); }) {}
  ~LanService() {
    work_.reset();
    asio::post(ioc_, [this] { service_.Stop(); });
    thread_.join();
  }
  std::string Url() const { return service_.Url(""); }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  ScriptedHttpService service_;
  std::thread thread_;
};

class BrowserE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kChromium) || !fs::exists(kChromeDriver)) {
      GTEST_SKIP() << "chromium and chromium-driver are not installed (scripts/setup installs them)";
    }
    server_ = std::make_unique<DevServer>(KYR_DEVSERVER_BINARY, kScenario, site_.ServerOptions());
    env_ = std::make_unique<KelowayEnv>(KYR_KELOWAY_BINARY, *server_, site_);
    env_->WriteCredentials("me@example.com", "tok", "office");
  }

  // Starts keloway with `args` and waits until its log shows `ready`; gives the log.
  std::string StartKeloway(std::vector<std::string> args, const std::string& ready) {
    const fs::path log = dir_.Path() / "keloway.log";
    keloway_ = env_->Start(std::move(args), log);
    std::string text;
    bool up = Eventually([&] {
      text = ReadText(log);
      return text.find(ready) != std::string::npos || !keloway_->Running();
    });
    EXPECT_TRUE(up && keloway_->Running()) << text << "\n--- devserver:\n" << server_->LogText();
    return text;
  }

  // Opens Chromium with every name under the site's base domain resolved to the devserver's
  // HTTPS port, trusting the certificates presented for `hosts` once they check out against
  // the devserver's CA.
  void OpenBrowser(const std::vector<std::string>& hosts) {
    std::string pins;
    for (const auto& host : hosts) {
      auto pin = VerifiedSpkiPin(server_->VhostHttpsPort(), host, server_->CaFile());
      ASSERT_TRUE(pin.has_value()) << pin.error().Text();
      pins += (pins.empty() ? "" : ",") + *pin;
    }
    const fs::path driver_log = dir_.Path() / "chromedriver.log";
    auto port = FreeLoopbackPort();
    driver_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kChromeDriver, "--port=" + std::to_string(port)}, driver_log);
    ASSERT_TRUE(WaitForLoopbackPort(port, *driver_)) << LogTail(driver_log);
    const std::string public_port = std::to_string(server_->VhostHttpsPort());
    auto capabilities = HeadlessChromiumCapabilities(
        kChromium, dir_.Path() / "profile",
        {"--host-resolver-rules=MAP *." + site_.base_domain + " 127.0.0.1:" + public_port,
         "--ignore-certificate-errors-spki-list=" + pins});
    auto session = WebDriverSession::Open("http://127.0.0.1:" + std::to_string(port), capabilities);
    ASSERT_TRUE(session.has_value()) << session.error().Text() << LogTail(driver_log);
    browser_.emplace(std::move(*session));
  }

  bool SourceHas(std::string_view text) {
    auto source = browser_->Source();
    return source && source->find(text) != std::string::npos;
  }
  // Loads `url` until its page holds `text`: the public name answers only once keloway's proxy
  // has registered with the tunnel server.
  bool LoadUntil(const std::string& url, std::string_view text) {
    return Eventually([&] { return browser_->Navigate(url) && SourceHas(text); });
  }
  // What the page shows, for failure messages (the page source of an error page is long).
  std::string Shown() { return browser_->CurrentUrl().value_or("?") + ": " + Text("body"); }
  std::string Text(const std::string& css) {
    auto element = browser_->Find(css);
    if (!element) return "<missing " + css + ">";
    return browser_->Attribute(*element, "textContent").value_or("<no text>");
  }
  std::string Href(const std::string& css) {
    auto element = browser_->Find(css);
    if (!element) return "<missing " + css + ">";
    return browser_->Attribute(*element, "href").value_or("<no href>");
  }

  KelowaySite site_;
  TempDir dir_;
  std::unique_ptr<DevServer> server_;
  std::unique_ptr<KelowayEnv> env_;
  std::unique_ptr<ChildProcess> keloway_;
  std::unique_ptr<ChildProcess> driver_;
  std::optional<WebDriverSession> browser_;
};

TEST_F(BrowserE2eTest, PublishedServiceAsksForALoginFirst) {
  auto scenario = kScenario;
  scenario["server"] = env_->ServerRecord();
  server_->SetScenario(scenario);
  LanService lan;
  auto log = StartKeloway({"publish", lan.Url(), "--username", "ann", "--password", "s3cret"}, "Remote URL / HTTPS");
  // "Remote URL / HTTPS   https://<host>   " in the summary table.
  auto at = log.find("https://", log.find("Remote URL / HTTPS"));
  ASSERT_NE(at, std::string::npos) << log;
  at += std::string_view("https://").size();
  const std::string host = log.substr(at, log.find_first_of(" \n", at) - at);
  ASSERT_NO_FATAL_FAILURE(OpenBrowser({host}));
  auto& browser = *browser_;

  auto submit = [&](const std::string& user, const std::string& password) {
    auto sent = SubmitLoginForm(browser, user, password);
    ASSERT_TRUE(sent) << sent.error().Text() << Shown();
  };

  // The address publish printed, as a visitor types it: the login form, no error shown yet.
  const std::string app = "https://" + host + "/app?x=1";
  ASSERT_TRUE(LoadUntil(app, "Authentication Required")) << Shown() << LogTail(dir_.Path() / "keloway.log");
  auto error_line = browser.Find("#kyr-login-error");
  ASSERT_TRUE(error_line);
  EXPECT_FALSE(browser.Displayed(*error_line).value_or(true));

  // A wrong password keeps the visitor on the form, now with its error.
  submit("ann", "wrong");
  ASSERT_TRUE(Eventually([&] {
    auto line = browser.Find("#kyr-login-error");
    return line && browser.Displayed(*line).value_or(false);
  }));
  EXPECT_EQ(browser.CurrentUrl().value_or(""), app);
  EXPECT_FALSE(SourceHas("LAN /app"));
  EXPECT_TRUE(browser.Cookies().value_or(nlohmann::json::array({1})).empty());

  // The right one leads through to the service, at the address first asked for.
  submit("ann", "s3cret");
  ASSERT_TRUE(Eventually([&] { return SourceHas("LAN /app?x=1"); })) << Shown();
  EXPECT_EQ(browser.CurrentUrl().value_or(""), app);
  auto cookies = browser.Cookies();
  ASSERT_TRUE(cookies);
  ASSERT_EQ(cookies->size(), 1u) << cookies->dump();
  EXPECT_EQ((*cookies)[0]["name"], "_kyr_auth");
}

TEST_F(BrowserE2eTest, IndexPageLinksLeadToTheEndpoints) {
  LanService lan;
  TempDir share;
  std::ofstream(share.Path() / "notes.txt") << "shared notes\n";
  const std::string domain = site_.base_domain;
  auto endpoint = [&](const std::string& sub, const std::string& lan_address) {
    return nlohmann::json{{"enabled", true},
                          {"type", "http"},
                          {"isIndexPage", false},
                          {"wan", {{"subDomain", sub}, {"domain", domain}, {"prefix", "/"}, {"authEnabled", false},
                                   {"authProviderName", ""}}},
                          {"lan", {{"address", lan_address}, {"insecure", false}}}};
  };
  auto index = endpoint("home", "");
  index["isIndexPage"] = true;
  auto agent_api = FreeLoopbackPort();
  nlohmann::json agent = {
      {"id", "ag-1"},
      {"email", "me@example.com"},
      {"enabled", true},
      {"name", "office"},
      {"description", ""},
      {"certConfig", nlohmann::json::object()},
      {"endpoints", {{"index", index}, {"web", endpoint("web", lan.Url())},
                     {"files", endpoint("files", "file://" + share.Path().string())}}},
      {"createdOn", "2024-01-01T00:00:00Z"},
      {"agentApi", {{"localAddress", "127.0.0.1:" + std::to_string(agent_api)}, {"accessToken", "api-token"}}},
      {"server", env_->AgentServer(FreeLoopbackPort(), FreeLoopbackPort())}};
  auto scenario = kScenario;
  scenario["agent"] = agent;
  server_->SetScenario(scenario);
  StartKeloway({"start"}, "Agent 'office' started...");
  const std::string home = "home." + domain, web = "web." + domain, files = "files." + domain;
  ASSERT_NO_FATAL_FAILURE(OpenBrowser({home, web, files}));
  auto& browser = *browser_;

  const std::string index_url = "https://" + home + "/";
  ASSERT_TRUE(LoadUntil(index_url, "<table")) << Shown() << LogTail(dir_.Path() / "keloway.log");
  // One row per endpoint, by name, each naming its public address.
  struct Row {
    std::string name, wan;
  };
  const std::vector<Row> rows{{"files", files}, {"index", home}, {"web", web}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::string row = "tbody tr:nth-child(" + std::to_string(i + 1) + ") ";
    EXPECT_EQ(Text(row + "td:nth-child(2)"), rows[i].name) << i;
    EXPECT_EQ(Href(row + "td:nth-child(4) a"), "https://" + rows[i].wan + "/") << i;
  }
  EXPECT_FALSE(browser.Find("tbody tr:nth-child(4)").has_value());

  // Following a row's public link reaches that endpoint's LAN side through the tunnel.
  auto follow = [&](int row, std::string_view expect) {
    ASSERT_TRUE(LoadUntil(index_url, "<table"));
    auto link = browser.Find("tbody tr:nth-child(" + std::to_string(row) + ") td:nth-child(4) a");
    ASSERT_TRUE(link);
    ASSERT_TRUE(browser.Click(*link));
    EXPECT_TRUE(Eventually([&] { return SourceHas(expect); })) << Shown();
  };
  follow(3, "LAN /");
  EXPECT_EQ(browser.CurrentUrl().value_or(""), "https://" + web + "/");
  follow(1, "notes.txt");
  EXPECT_EQ(browser.CurrentUrl().value_or(""), "https://" + files + "/");
}

}  // namespace
}  // namespace kyr::test
