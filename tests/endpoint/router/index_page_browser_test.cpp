// A real browser (headless Chromium driven through chromedriver) renders the index page of a
// router: one screenshot, then the table read back through the DOM.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "endpoint/auth/loopback_server.h"
#include "endpoint/auth/webdriver_client.h"
#include "router_fixture.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kyr::endpoint::router {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kChromeDriver = "/usr/bin/chromedriver";
// The page source writes both symbols as character references. The DOM hands back the decoded
// characters, so the cells are compared with their UTF-8 bytes.
constexpr const char* kBlueCircle = "\xF0\x9F\x94\xB5";
constexpr const char* kPadlock = "\xF0\x9F\x94\x92";

// One table row as the browser reports it: the text of the six cells, and the link targets of
// cells four to six.
struct Row {
  std::string enabled, name, auth, wan, wan_href, lan, lan_href, action, action_href;
};

class IndexPageBrowserTest : public RouterFixture {};

TEST_F(IndexPageBrowserTest, RendersTheTable) {
  // If either binary is absent the test is skipped, not failed, so a passing run on such a machine
  // says nothing about the rendered page.
  if (!std::filesystem::exists(kChromium) || !std::filesystem::exists(kChromeDriver)) {
    GTEST_SKIP() << "chromium and chromium-driver are not installed (scripts/setup installs them)";
  }
  // This text becomes an endpoint name. Inserted unescaped, it would create an img element, which
  // the last check of the test looks for. Its leading "<" sorts before letters, so it is also the
  // first row.
  const std::string hostile = "<img src=x onerror=alert(1)>";
  auto index = MakeEndpoint("127.0.0.1", "/", "");
  index.IsIndexPage = true;
  auto files = MakeEndpoint("files.example.com", "/", "file:///srv/share");
  files.Enabled = false;
  EndpointMap endpoints{
      {"index", index},
      {"web", WithAuth(MakeEndpoint("app.example.com", "/", "http://10.0.0.1:8080"), "basic")},
      {"files", files},
      {hostile, WithAuth(MakeEndpoint("x.example.com", "/app/", "http://10.0.0.2/?a=1&b=2"), "page")},
      {"sso", WithAuth(MakeEndpoint("sso.example.com", "/", "https://10.0.0.3"), "sso")},
  };
  // Endpoints refer to providers by map key, which need not equal the type: key "page" holds an
  // "auth_page" provider.
  AuthProviderMap providers{
      {"basic", MakeProvider("basic", {{"username", "u"}, {"password", "p"}})},
      {"page", MakeProvider("auth_page", {{"username", "u"}, {"password", "p"}})},
      {"sso", MakeProvider("oauth2_proxy", {{"server", "http://127.0.0.1:9"}})},
  };
  auth::LoopbackServer site(MustBuild(endpoints, providers));
  const std::string page_url = site.Url() + "/";

  // Locals are destroyed in reverse order: the session first, then chromedriver, then the
  // directory that holds its log and the browser profile. Declaring the directory later would
  // remove it while the driver still runs.
  test::TempDir dir;
  auto port = test::FreeLoopbackPort();
  test::ChildProcess driver({kChromeDriver, "--port=" + std::to_string(port)}, dir.Path() / "chromedriver.log");
  // A session can only be opened once chromedriver listens. On failure the tail of its log becomes
  // the test message.
  ASSERT_TRUE(test::WaitForLoopbackPort(port, driver)) << test::LogTail(dir.Path() / "chromedriver.log");
  auto capabilities =
      test::HeadlessChromiumCapabilities(kChromium, dir.Path() / "profile", {"--window-size=1280,800"}, "");
  auto session = test::WebDriverSession::Open("http://127.0.0.1:" + std::to_string(port), capabilities);
  ASSERT_TRUE(session.has_value()) << session.error().Text() << test::LogTail(dir.Path() / "chromedriver.log");
  auto& browser = *session;

  ASSERT_TRUE(browser.Navigate(page_url));
  auto png = browser.Screenshot();
  ASSERT_TRUE(png.has_value()) << png.error().Text();
  // The stream is a temporary, so it is flushed and closed at the end of this statement. The file
  // size read further down depends on that.
  std::ofstream(dir.Path() / "index.png", std::ios::binary) << *png;
  // A PNG of the window's size.
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Reads a big-endian 32-bit number. In a PNG the width starts at byte 16 (8 signature, 4 length,
  // 4 chunk type) and the height at 20, so the last byte read is 23, within the size asserted
  // above. Bytes 00 00 05 00 give 5 << 8 = 1280. The cast to unsigned char stops bytes above 0x7F
  // from being sign-extended.
  auto be32 = [&](std::size_t at) {
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>((*png)[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  };
  EXPECT_GT(be32(16), 0u);
  EXPECT_GT(be32(20), 0u);
  EXPECT_GT(std::filesystem::file_size(dir.Path() / "index.png"), 1000u);

  // A missing element yields a marker with its selector instead of stopping the test, so the
  // comparison that fails shows which cell was absent.
  auto text = [&](const std::string& css) -> std::string {
    auto element = browser.Find(css);
    if (!element) return "<missing " + css + ">";
    return browser.Attribute(*element, "textContent").value_or("<no text>");
  };
  auto href = [&](const std::string& css) -> std::string {
    auto element = browser.Find(css);
    if (!element) return "<missing " + css + ">";
    return browser.Attribute(*element, "href").value_or("<no href>");
  };

  std::vector<std::string> heads;
  for (int i = 1; i <= 6; ++i) heads.push_back(text("thead th:nth-child(" + std::to_string(i) + ")"));
  EXPECT_EQ(heads, (std::vector<std::string>{"Enabled", "Name", "Auth", "WAN", "LAN", "Action"}));

  // Rows by name; the hostile name is shown as text, never parsed as markup.
  std::vector<Row> want{
      {kBlueCircle, hostile, kPadlock, "x.example.com/app/", "https://x.example.com/app/", "http://10.0.0.2/?a=1&b=2",
       "http://10.0.0.2/?a=1&b=2", "Sign Out", "https://x.example.com/app/kyr_auth/sign_out"},
      {"", "files", "", "files.example.com/", "https://files.example.com/", "file:///srv/share", page_url + "#", "", ""},
      {kBlueCircle, "index", "", "127.0.0.1/", "https://127.0.0.1/", "", page_url, "", ""},
      {kBlueCircle, "sso", kPadlock, "sso.example.com/", "https://sso.example.com/", "https://10.0.0.3",
       "https://10.0.0.3/", "Sign Out", "https://sso.example.com/oauth2/sign_out"},
      // Basic authentication has no sign-out path: the link leads back to the page itself.
      {kBlueCircle, "web", kPadlock, "app.example.com/", "https://app.example.com/", "http://10.0.0.1:8080",
       "http://10.0.0.1:8080/", "Sign Out", page_url},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    // CSS counts children from 1, so index 0 selects tr:nth-child(1).
    std::string row = "tbody tr:nth-child(" + std::to_string(i + 1) + ") ";
    auto cell = [&](int n) { return row + "td:nth-child(" + std::to_string(n) + ")"; };
    // Without an action there is no link to find, and the lookup would return the "<missing"
    // marker, so an empty target is filled in directly.
    Row got{text(cell(1)), text(cell(2)), text(cell(3)), text(cell(4)), href(cell(4) + " a"),
            text(cell(5)), href(cell(5) + " a"), text(cell(6)), want[i].action.empty() ? "" : href(cell(6) + " a")};
    EXPECT_EQ(got.enabled, want[i].enabled) << i;
    EXPECT_EQ(got.name, want[i].name) << i;
    EXPECT_EQ(got.auth, want[i].auth) << i;
    EXPECT_EQ(got.wan, want[i].wan) << i;
    EXPECT_EQ(got.wan_href, want[i].wan_href) << i;
    EXPECT_EQ(got.lan, want[i].lan) << i;
    EXPECT_EQ(got.lan_href, want[i].lan_href) << i;
    EXPECT_EQ(got.action, want[i].action) << i;
    EXPECT_EQ(got.action_href, want[i].action_href) << i;
  }
  // The loop only proves that the five wanted rows exist; this rules out a sixth.
  EXPECT_FALSE(browser.Find("tbody tr:nth-child(6)").has_value());
  EXPECT_FALSE(browser.Find("img").has_value());
}

}  // namespace
}  // namespace kyr::endpoint::router
