// The endpoint plug-ins served end to end: the tunnel service logs in to the development tunnel
// server (run in this process) and publishes one "tcp" proxy whose plug-in is an endpoint
// plug-in; curl reaches the endpoints through the public port by their host names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <unistd.h>

#include "devserver/tunnel_server.h"
#include "endpoint/plugins/register_endpoint_plugins.h"
#include "engine/config/client_common_conf.h"
#include "engine/config/proxy_conf.h"
#include "engine/log/log_output.h"
#include "engine/service/service.h"
#include "../endpoint_plugin_fixture.h"
#include "support/in_process_tunnel_server.h"
#include "support/tunnel_service_run.h"
#include "support/program_run.h"

namespace kyr::endpoint::plugins {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct NullSink final : engine::log::LogSink {
  void Write(std::string_view) override {}
};

class EndpointPluginsThroughTunnel : public EndpointPluginTest {
 protected:
  // Publishes the plug-in on `port` through a service of its own, runs `client` while it is
  // served, and closes the service again, waiting until all of its tasks ended.
  void WithService(const char* plugin, const engine::plugin::Params& params, unsigned short port,
                   const std::function<void()>& client) {
    RegisterEndpointPlugins(*runtime_);
    auto pxy = std::make_shared<engine::config::TCPProxyConf>();
    pxy->ProxyName = plugin;
    pxy->ProxyType = "tcp";
    pxy->Plugin = plugin;
    pxy->PluginParams = params;
    pxy->RemotePort = port;
    test::WithTunnelService(tunnel_, {{pxy->ProxyName, pxy}}, std::make_shared<NullSink>(), [&] {
      if (test::ServedWithin(port, 20s)) {
        client();
      } else {
        ADD_FAILURE() << "the proxy was never registered";
      }
    });
  }

  // curl's output for `args`, followed by " status=<code> http=<version>".
  static std::string Curl(std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--max-time", "20", "-w",
                                  " status=%{http_code} http=%{http_version}"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = test::RunProgram(argv, {{"http_proxy", ""}, {"https_proxy", ""}, {"all_proxy", ""}});
    return run.out + run.err;
  }

  test::InProcessTunnelServer tunnel_;
};

TEST_F(EndpointPluginsThroughTunnel, HttpPluginServesEndpointsByHost) {
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  const std::string service = EchoService();
  StartIo();
  PluginHttp config = FilesConfig();
  config.Endpoints["app"] = ServiceEndpoint("app.example", service);
  const unsigned short port = test::FreeLoopbackPort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  WithService("http_kyr", ConfigParams(config), port, [&] {
    EXPECT_THAT(Curl({"-H", "Host: app.example", base + "/x?y=1"}), HasSubstr("GET /x?y=1 "));
    EXPECT_THAT(Curl({"-H", "Host: files.example", base + "/a.txt"}), HasSubstr("alpha status=200"));
    EXPECT_THAT(Curl({"-H", "Host: other.example", base + "/a.txt"}), HasSubstr("404 page not found"));
  });
  Finish();
}

TEST_F(EndpointPluginsThroughTunnel, End2EndPluginEndsTlsOnTheAgent) {
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  StartIo();
  PluginEnd2End config;
  config.Endpoints = FilesConfig().Endpoints;
  config.CertConfig = {{"provider", "ssl"}, {"certDir", (dir_.Path() / "certs").string()}};
  const unsigned short port = test::FreeLoopbackPort();
  const std::string host = "files.example:" + std::to_string(port);

  WithService("end2end_kyr", ConfigParams(config), port, [&] {
    // Files mode offers no ALPN protocols: HTTP/1.1 even for a client that would speak h2.
    EXPECT_THAT(Curl({"-k", "--http2", "--resolve", host + ":127.0.0.1", "https://" + host + "/a.txt"}),
                HasSubstr("alpha status=200 http=1.1"));
    EXPECT_THAT(Curl({"--resolve", host + ":127.0.0.1", "https://" + host + "/a.txt"}),
                HasSubstr("status=000"))
        << "the self-signed certificate was trusted";
  });
  Finish();
}

}  // namespace
}  // namespace kyr::endpoint::plugins
