// "static_file": the files under the root and nothing else, whatever the spelling of the path.
#include "endpoint/builtin_plugins/static_file_plugin.h"

#include <gtest/gtest.h>

#include "plugin_fixture.h"
#include "support/http_test_client.h"
#include "support/run_coroutine.h"
#include "support/stream_pair.h"

namespace kyr::endpoint::builtin_plugins {
namespace {

namespace fs = std::filesystem;

// Serves a small directory tree through the plug-in and checks status and body of each answer.
// Files holding "private" lie outside the root, so a path that escapes shows up in the body. Get
// sends a single request per stream pair and follows redirects, which makes the checks apply to
// the final answer. The curl test goes through a relay instead and covers compression.
constexpr const char* kAuth = "Authorization: Basic dTpw\r\n";  // u:p

class StaticFileTest : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    // A subdirectory, so that the temporary directory itself already lies outside what is served.
    root_ = dir_.Path() / "root";
    fs::create_directories(root_ / "docs");
    std::ofstream(root_ / "a.txt") << "alpha";
    // Long and repetitive, so that it is worth compressing; CurlGetsCompressedFiles relies on
    // that.
    std::ofstream(root_ / "docs" / "big.txt") << std::string(8000, 'x');
    // Outside the root, one and two levels up.
    std::ofstream(dir_.Path() / "secret.txt") << "private";
    // Two levels above the root is a directory shared with others, so the name carries that of the
    // temporary directory to stay unique.
    std::ofstream(dir_.Path().parent_path() / (dir_.Path().filename().string() + "-secret.txt")) << "private";
  }
  void TearDown() override {
    // This file lies beside the temporary directory, not in it, and has to be removed separately.
    fs::remove(dir_.Path().parent_path() / (dir_.Path().filename().string() + "-secret.txt"));
    PluginTest::TearDown();
  }

  PluginPtr Plugin(const std::string& strip) {
    auto plugin = NewStaticFilePlugin({{"plugin_local_path", root_.string()},
                                       {"plugin_strip_prefix", strip},
                                       {"plugin_http_user", "u"},
                                       {"plugin_http_passwd", "p"}});
    EXPECT_TRUE(plugin);
    return Keep(*plugin);
  }

  // One request on a new work connection; redirects are followed (up to three).
  test::HttpTestResponse Get(const PluginPtr& plugin, std::string target, std::string headers = kAuth,
                             std::string method = "GET") {
    // Hops 0 to 3 make at most four requests; the fourth answer is returned even if it is another
    // redirect.
    for (int hop = 0;; ++hop) {
      auto [client_end, served] = test::MakeStreamPair(ioc_.get_executor());
      test::HttpTestClient client(client_end);
      auto r = test::RunCoroutine(ioc_, [&]() -> asio::awaitable<Result<test::HttpTestResponse>> {
        // Awaited before the request is sent, so Handle must return without waiting for one; the
        // serving goes on in the io_context after it.
        co_await plugin->Handle(served, served, {});
        (void)co_await client.Send(method + " " + target + " HTTP/1.1\r\nHost: files\r\n" + headers + "\r\n");
        co_return co_await client.Receive();
      }());
      (void)client_end->Close();
      EXPECT_TRUE(r) << target;
      if (!r) return {};
      if (r->status != 301 || hop == 3) return *r;
      // For target "/static/docs" and location "docs/", the part up to the last slash is
      // "/static/", which gives "/static/docs/". Slashes in a query are not counted, as the search
      // starts at the question mark.
      std::string location = r->Field("Location");
      // A relative location resolves against the directory of the request, as browsers do.
      if (!location.starts_with('/')) location = target.substr(0, target.rfind('/', target.find('?')) + 1) + location;
      target = location;
    }
  }

  fs::path root_;
};

TEST_F(StaticFileTest, TraversalNeverLeavesTheRoot) {
  const std::string up = "/" + dir_.Path().filename().string() + "-secret.txt";
  // Dots, slashes and backslashes appear plain and percent-encoded. The "%25" forms are encoded
  // twice: one decoding turns "%252e" into "%2e", which must then count as a literal name. One
  // target hides a zero byte before a harmless extension.
  const std::string targets[] = {
      "/../secret.txt",
      "/../../" + up,
      "/%2e%2e/secret.txt",
      "/%2E%2E%2Fsecret.txt",
      "/docs/%2e%2e/%2e%2e/secret.txt",
      "/%252e%252e/secret.txt",
      "/%252e%252e%252fsecret.txt",
      "/..%5csecret.txt",
      "/..\\secret.txt",
      "/docs/..\\..\\secret.txt",
      "/%5c..%5c..%5csecret.txt",
      "//../secret.txt",
      "/./.././secret.txt",
      "/secret.txt%00.txt",
  };
  // An empty prefix serves the root at "/", while "static" adds the step of stripping, so both
  // ways to a file name are covered.
  for (const std::string& strip : {"", "static"}) {
    auto plugin = Plugin(strip);
    const std::string prefix = strip.empty() ? "" : "/" + strip;
    for (const auto& t : targets) {
      auto r = Get(plugin, prefix + t);
      // Get sends valid credentials by default, so a 401 cannot stand in for the refusal meant
      // here.
      EXPECT_TRUE(r.status == 404 || r.status == 400) << prefix + t << " gave " << r.status;
      EXPECT_EQ(r.body.find("private"), std::string::npos) << prefix + t;
    }
  }
  Finish();
}

TEST_F(StaticFileTest, ServesGetUnderThePrefixOnly) {
  auto plugin = Plugin("static");
  struct Case {
    std::string target;
    std::string headers;
    std::string method;
    unsigned status;
    std::string body;
  };
  // "/staticx/a.txt" shows that the prefix has to match a whole path segment, not just the leading
  // characters.
  const Case cases[] = {
      {"/static/a.txt", kAuth, "GET", 200, "alpha"},
      {"/static/%61.txt?x=1", kAuth, "GET", 200, "alpha"},
      // Cleaned to "/static/a.txt" first: the redirect keeps the prefix.
      {"/static/docs/../a.txt", kAuth, "GET", 200, "alpha"},
      {"/a.txt", kAuth, "GET", 404, "404 page not found\n"},
      {"/static", kAuth, "GET", 404, "404 page not found\n"},
      {"/staticx/a.txt", kAuth, "GET", 404, "404 page not found\n"},
      {"/static/a.txt", kAuth, "POST", 405, "405 method not allowed\n"},
      {"/static/a.txt", "", "GET", 401, "401 Unauthorized"},
      {"/static/a.txt", "Authorization: Basic dTp4\r\n", "GET", 401, "401 Unauthorized"},
  };
  for (const auto& c : cases) {
    auto r = Get(plugin, c.target, c.headers, c.method);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  // Asked for without the trailing slash; Get follows a redirect if one comes. The body lists the
  // directory's only file.
  auto listing = Get(plugin, "/static/docs");
  EXPECT_EQ(listing.body, "<pre>\n<a href=\"big.txt\">big.txt</a>\n</pre>\n");
  Finish();
}

TEST_F(StaticFileTest, CurlGetsCompressedFiles) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  auto plugin = Plugin("static");
  std::string base = "http://" + Relay(plugin) + "/static";
  StartIo();
  // Prints the response headers and discards the body; --compressed makes curl offer gzip.
  std::string head = test::ShellOutput("curl -s -D - -o /dev/null --compressed -u u:p " + base + "/docs/big.txt");
  EXPECT_NE(head.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos) << head;
  // Here curl unpacks the body, which must equal the original 8000 bytes.
  EXPECT_EQ(test::ShellOutput("curl -s --compressed -u u:p " + base + "/docs/big.txt"), std::string(8000, 'x'));
  EXPECT_EQ(test::ShellOutput("curl -s -o /dev/null -w '%{http_code}' " + base + "/a.txt"), "401");
  Finish();
}

}  // namespace
}  // namespace kyr::endpoint::builtin_plugins
