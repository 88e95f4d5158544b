/*
 * Builds the HTTP and the HTTPS plug-in through one function, newPlugin, whose flag adds the
 * certificate and picks the log texts and the plug-in name. It decodes the parameters, binds a
 * loopback listener, builds the router, starts the server and hands it to a ServerPlugin. A
 * failure returns early, and LocalServer's destructor closes a listener that is already bound.
 */
#include "endpoint/plugins/http_plugin.h"

#include "endpoint/builtin_plugins/params.h"
#include "endpoint/certs/ssl_certs.h"
#include "endpoint/plugins/plugin_config.h"
#include "endpoint/plugins/server_plugin.h"

namespace kyr::endpoint::plugins {
namespace {

// Port 0 lets the system pick a free port, so several plug-ins can listen at once without a clash;
// Address() tells which one it was.
constexpr const char* kLocalListenAddress = "127.0.0.1:0";

Result<std::shared_ptr<engine::plugin::Plugin>> newPlugin(PluginRuntime& runtime, const engine::plugin::Params& params,
                                                          bool https) {
  auto config = console::FromJsonText<PluginHttp>(builtin_plugins::Param(params, "plugin_config"));
  if (!config) return Fail(config.error());
  if (config->Endpoints.empty()) return Fail("no endpoints provided");

  auto server = LocalServer::Listen(runtime.IoContext(), kLocalListenAddress);
  if (!server) return Fail(server.error());
  const std::string& address = (*server)->Address();

  auto handler = router::GetProxyMultipleEndpoints(config->Endpoints, HeaderRulesOf(config->GlobalHeaders),
                                                   config->AuthProviders, runtime.RouterServices());
  if (!handler) return Fail(handler.error());

  const auto& log = runtime.Log();
  // For plain HTTP, tls stays null, and that alone decides which protocol the server speaks.
  LocalServerOptions options;
  if (https) {
    log.Infof("https local listening address [%s]", address);
    auto tls = certs::GetSslTLSConfig(kHttpsCertDir, "");
    if (!tls) {
      log.Errorf("error on getting https ssl certificate");
      return Fail(tls.error());
    }
    options.tls = std::move(*tls);
  } else {
    log.Debugf("http local listening address [%s]", address);
  }
  options.error_log = ServerErrorLog(runtime, https ? "HTTPS_TLS" : "HTTP");
  // Called after this function has returned, so the runtime must outlive the server.
  options.on_serve_error = [&runtime](const Error& error) { runtime.Log().Errorf("error on serve %s", error); };
  (*server)->Start(std::move(*handler), std::move(options));
  return std::make_shared<ServerPlugin>(https ? kHttpsPluginName : kHttpPluginName, runtime, std::move(*server));
}

}  // namespace

Result<std::shared_ptr<engine::plugin::Plugin>> NewHttpPlugin(PluginRuntime& runtime, const engine::plugin::Params& params) {
  return newPlugin(runtime, params, false);
}

Result<std::shared_ptr<engine::plugin::Plugin>> NewHttpsPlugin(PluginRuntime& runtime, const engine::plugin::Params& params) {
  return newPlugin(runtime, params, true);
}

}  // namespace kyr::endpoint::plugins
