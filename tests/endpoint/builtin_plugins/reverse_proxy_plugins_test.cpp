// "http2https", "https2http" and "https2https" with curl as the public client and local
// services that describe each request they receive.
#include <gtest/gtest.h>

#include "endpoint/builtin_plugins/reverse_proxy_plugins.h"
#include "plugin_fixture.h"

namespace kyr::endpoint::builtin_plugins {
namespace {

struct Case {
  const char* name;
  decltype(&NewHTTP2HTTPSPlugin) create;
  bool public_tls;
  bool local_tls;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReverseProxyPluginsTest : public PluginTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ReverseProxyPluginsTest, ForwardsWithHeadersAndHostRewrite) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  const Case& c = GetParam();
  auto files = WriteCertFiles(dir_.Path());
  std::string local = EchoService(c.local_tls ? TLSConfig(files) : nullptr);
  Params params{{"plugin_local_addr", local},
                {"plugin_crt_path", files.crt},
                {"plugin_key_path", files.key},
                {"plugin_header_x-from", "tunnel"}};
  std::string scheme = c.public_tls ? "https://" : "http://";
  std::string with_rewrite, without;
  {
    // Held by the fixture from here on, so that its end finds nothing else holding them.
    auto plain = c.create(params);
    ASSERT_TRUE(plain) << plain.error().Text();
    without = scheme + Relay(*plain);
    params["plugin_host_header_rewrite"] = "local.example";
    auto rewriting = c.create(params);
    ASSERT_TRUE(rewriting) << rewriting.error().Text();
    with_rewrite = scheme + Relay(*rewriting);
  }
  StartIo();

  // -k: the plug-in's own certificate is self-signed.
  std::string curl = "curl -s -k -H 'Host: public.example' ";
  std::string local_tls = c.local_tls ? "1" : "0";
  EXPECT_EQ(test::ShellOutput(curl + with_rewrite + "/p/q?x=1"),
            "GET /p/q?x=1 host=local.example x-from=tunnel proxy-auth=- tls=" + local_tls);
  EXPECT_EQ(test::ShellOutput(curl + "-d body " + without + "/form"),
            "POST /form host=public.example x-from=tunnel proxy-auth=- tls=" + local_tls);
  Finish();
}

INSTANTIATE_TEST_SUITE_P(Plugins, ReverseProxyPluginsTest,
                         ::testing::Values(Case{"http2https", NewHTTP2HTTPSPlugin, false, true},
                                           Case{"https2http", NewHTTPS2HTTPPlugin, true, false},
                                           Case{"https2https", NewHTTPS2HTTPSPlugin, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PluginTest, LocalServiceDownGivesBadGateway) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  // A port that was free a moment ago: nothing accepts there.
  auto probe = std::make_unique<asio::ip::tcp::acceptor>(ioc_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string closed = "127.0.0.1:" + std::to_string(probe->local_endpoint().port());
  probe.reset();
  auto plugin = NewHTTP2HTTPSPlugin({{"plugin_local_addr", closed}});
  ASSERT_TRUE(plugin);
  std::string relay = Relay(*plugin);
  StartIo();
  EXPECT_EQ(test::ShellOutput("curl -s -o /dev/null -w '%{http_code}' http://" + relay + "/"), "502");
  Finish();
}

TEST_F(PluginTest, HttpsPluginDropsClientsThatDoNotSpeakTLS) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  auto files = WriteCertFiles(dir_.Path());
  std::string local = EchoService();
  auto plugin = NewHTTPS2HTTPPlugin({{"plugin_local_addr", local}, {"plugin_crt_path", files.crt}, {"plugin_key_path", files.key}});
  ASSERT_TRUE(plugin);
  std::string relay = Relay(*plugin);
  StartIo();
  // Plain HTTP to the TLS server: the handshake fails and the connection is closed.
  EXPECT_EQ(test::ShellOutput("curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://" + relay + "/"), "000");
  Finish();
}

}  // namespace
}  // namespace kyr::endpoint::builtin_plugins
