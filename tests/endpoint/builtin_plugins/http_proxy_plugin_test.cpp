// "http_proxy" with curl as the proxy client (absolute-form requests and CONNECT tunnels), and
// raw requests for what curl never sends.
#include "endpoint/builtin_plugins/http_proxy_plugin.h"

#include <gtest/gtest.h>

#include "plugin_fixture.h"
#include "support/http_test_client.h"
#include "support/run_coroutine.h"
#include "support/stream_pair.h"

namespace kyr::endpoint::builtin_plugins {
namespace {

// Port 0 lets the system pick a free port. The acceptor closes on return, so connecting to that
// port is then refused.
std::string closedPort(asio::io_context& ioc) {
  asio::ip::tcp::acceptor probe(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return std::to_string(probe.local_endpoint().port());
}

// Covers both ways through the proxy with no credentials set. The echo service describes the
// request it got, with "-" for an absent field, so the expected line also shows that the absolute
// URL was cut down to /a?b=1.
TEST_F(PluginTest, HttpProxyForwardsPlainRequestsAndTunnels) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  std::string target = EchoService();
  auto plugin = NewHTTPProxyPlugin({});
  ASSERT_TRUE(plugin);
  std::string proxy = Relay(*plugin);
  // Comes after the service and the relay are set up, because run() returns at once when the
  // context has no work.
  StartIo();
  EXPECT_EQ(test::ShellOutput("curl -s -x http://" + proxy + " http://" + target + "/a?b=1"),
            "GET /a?b=1 host=" + target + " x-from=- proxy-auth=- tls=0");
  // -p: through a CONNECT tunnel even for http.
  EXPECT_EQ(test::ShellOutput("curl -s -p -x http://" + proxy + " http://" + target + "/t"),
            "GET /t host=" + target + " x-from=- proxy-auth=- tls=0");
  Finish();
}

TEST_F(PluginTest, HttpProxyAsksForCredentials) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  std::string target = EchoService();
  auto plugin = NewHTTPProxyPlugin({{"plugin_http_user", "alice"}, {"plugin_http_passwd", "s3cret"}});
  ASSERT_TRUE(plugin);
  std::string proxy = "http://" + Relay(*plugin);
  // Starts with a blank so that it can be appended straight after the proxy address.
  std::string url = " http://" + target + "/x";
  StartIo();

  // -D - prints the response head while -o drops the body, so the output starts with the status
  // line.
  std::string refused = test::ShellOutput("curl -s -D - -o /dev/null -x " + proxy + url);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 407 Proxy Authentication Required\r\n")) << refused;
  EXPECT_NE(refused.find("\r\nProxy-Authenticate: Basic realm=\"Proxy\"\r\n"), std::string::npos) << refused;
  EXPECT_EQ(test::ShellOutput("curl -s -o /dev/null -w '%{http_code}' -U alice:wrong -x " + proxy + url), "407");
  // With -p the refusal answers the CONNECT itself, so its status is read from http_connect and
  // not http_code.
  EXPECT_EQ(test::ShellOutput("curl -s -o /dev/null -w '%{http_connect}' -p -U alice:wrong -x " + proxy + url), "407");
  // The credentials stop at the proxy.
  EXPECT_EQ(test::ShellOutput("curl -s -U alice:s3cret -x " + proxy + url), "GET /x host=" + target + " x-from=- proxy-auth=- tls=0");
  EXPECT_EQ(test::ShellOutput("curl -s -p -U alice:s3cret -x " + proxy + url), "GET /x host=" + target + " x-from=- proxy-auth=- tls=0");
  Finish();
}

// Requests the proxy cannot accept get 400, including an https URL outside a tunnel, port 0 and an
// unclosed bracket. A well-formed target that refuses the connection gets 502, for CONNECT and GET
// alike.
TEST_F(PluginTest, HttpProxyAnswersMalformedRequests) {
  auto plugin = Keep(*NewHTTPProxyPlugin({}));
  std::string refused_port = closedPort(ioc_);
  struct Case {
    std::string request;
    unsigned status;
  };
  const Case cases[] = {
      {"GET /relative HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET https://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n", 400},
      {"CONNECT nohost HTTP/1.1\r\nHost: nohost\r\n\r\n", 400},
      {"CONNECT example.test:0 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"CONNECT [::1 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"CONNECT 127.0.0.1:" + refused_port + " HTTP/1.1\r\nHost: x\r\n\r\n", 502},
      {"GET http://127.0.0.1:" + refused_port + "/ HTTP/1.1\r\nHost: x\r\n\r\n", 502},
      {"\x01\x02 not http at all\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    // A fresh connection for each case, so one bad request cannot affect the next. No I/O thread
    // is started; RunCoroutine drives the context on this thread.
    auto [client_end, served] = test::MakeStreamPair(ioc_.get_executor());
    test::HttpTestClient client(client_end);
    auto response = test::RunCoroutine(ioc_, [&]() -> asio::awaitable<Result<test::HttpTestResponse>> {
      // Handle is awaited before a byte is sent, so it must hand the connection over and return,
      // not wait for the request.
      co_await plugin->Handle(served, served, {});
      (void)co_await client.Send(c.request);
      co_return co_await client.Receive();
    }());
    ASSERT_TRUE(response) << c.request;
    EXPECT_EQ(response->status, c.status) << c.request;
    (void)client_end->Close();
  }
  // Closes the kept plug-in, then checks that no task or descriptor is left from these failed
  // requests.
  Finish();
}

}  // namespace
}  // namespace kyr::endpoint::builtin_plugins
