/*
 * Builds the end-to-end plug-in in one pass: decode and check the settings, bind the listener,
 * build the router, prepare the certificate, then start the server and hand it to a ServerPlugin.
 * Each failure returns at once, and a listener that is already bound is then closed by
 * LocalServer's destructor. The error callback left in the server refers to the runtime, which
 * must outlive it.
 */
#include "endpoint/plugins/end2end_plugin.h"

#include <vector>

#include "console/agent.h"
#include "endpoint/builtin_plugins/params.h"
#include "endpoint/certs/acme_tls_config.h"
#include "endpoint/certs/ssl_certs.h"
#include "endpoint/plugins/plugin_config.h"
#include "endpoint/plugins/server_plugin.h"
#include "endpoint/router/weak_decode.h"

namespace kyr::endpoint::plugins {
namespace {

constexpr const char* kProviderSSL = "ssl";
constexpr const char* kProviderACME = "acme";

// One shape for both providers; the acme fields stay empty unless the provider is "acme".
struct CertSettings {
  std::string mode;
  std::string dir;
  std::string acme_email;
  std::string acme_directory;
};

// The certificate settings of "certConfig", checked in the order the errors are reported.
Result<CertSettings> certSettings(const console::CustomMap& cert_config) {
  CertSettings out;
  out.mode = console::GetString(cert_config, "provider");
  if (out.mode == kProviderSSL) {
    auto ssl = router::WeakDecode<console::CertConfigSSL>(cert_config);
    if (!ssl) return Fail(ssl.error());
    out.dir = ssl->CertDir;
  } else if (out.mode == kProviderACME) {
    auto acme = router::WeakDecode<console::CertConfigACME>(cert_config);
    if (!acme) return Fail(acme.error());
    out.dir = acme->CertDir;
    out.acme_email = acme->Email;
    out.acme_directory = acme->Directory;
  } else {
    // Reached for an empty or unknown provider. The default directory gets both past the later
    // certDir check: no provider ends up as ssl in this directory, while "foo" is refused with
    // "certProvider is required".
    out.dir = kEnd2EndDefaultCertDir;
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<engine::plugin::Plugin>> NewEnd2EndPlugin(PluginRuntime& runtime,
                                                                 const engine::plugin::Params& params) {
  auto config = console::FromJsonText<PluginEnd2End>(builtin_plugins::Param(params, "plugin_config"));
  if (!config) return Fail(config.error());
  auto cert = certSettings(config->CertConfig);
  if (!cert) return Fail(cert.error());
  if (config->Endpoints.empty()) return Fail("no endpoints provided");
  // Only a known provider with an empty directory of its own can fail here.
  if (cert->dir.empty()) return Fail("certDir is required");
  // Must come before the next check, which would refuse an empty mode.
  if (cert->mode.empty()) cert->mode = kProviderSSL;
  if (cert->mode != kProviderSSL && cert->mode != kProviderACME) return Fail("certProvider is required");
  if (cert->mode == kProviderACME && cert->acme_email.empty()) return Fail("certEmail is required");

  const std::string listen_address = config->LocalListenAddress.empty() ? "127.0.0.1:0" : config->LocalListenAddress;
  auto server = LocalServer::Listen(runtime.IoContext(), listen_address);
  if (!server) return Fail(server.error());
  const std::string& address = (*server)->Address();

  // The listener is already bound, but nothing is accepted before Start, so no connection can
  // arrive without a handler.
  auto handler = router::GetProxyMultipleEndpoints(config->Endpoints, HeaderRulesOf(config->GlobalHeaders),
                                                   config->AuthProviders, runtime.RouterServices());
  if (!handler) return Fail(handler.error());

  // Every endpoint's host, enabled or not: a certificate may be asked for any of them.
  std::vector<std::string> acme_hosts;
  acme_hosts.reserve(config->Endpoints.size());
  for (const auto& [name, endpoint] : config->Endpoints) acme_hosts.push_back(endpoint.GetFullDomain());

  const auto& log = runtime.Log();
  log.Debugf("selected end2end cert mode: %s", cert->mode);
  log.Infof("end2end local listening address [%s]", address);

  LocalServerOptions options;
  if (cert->mode == kProviderSSL) {
    auto tls = certs::GetSslTLSConfig(cert->dir, "");
    if (!tls) {
      log.Errorf("error on getting end2end ssl certificate");
      return Fail(tls.error());
    }
    options.tls = std::move(*tls);
  } else {
    options.tls = certs::GetAcmeTLSConfig(cert->acme_email, cert->dir, cert->acme_directory, acme_hosts);
    // Failure shows as a null pointer, so there is no error text to pass on. It must not go
    // unnoticed: with a null tls the server would speak plain HTTP.
    if (!options.tls) {
      log.Errorf("error on getting end2end  acme certificate");
      return Fail("acme: no TLS configuration");
    }
  }
  options.error_log = ServerErrorLog(runtime, "END2END");
  // Runs from the accept loop, after this function has returned, so it captures the runtime and
  // none of the locals.
  options.on_serve_error = [&runtime](const Error& error) { runtime.Log().Errorf("error on serve %s", error); };
  (*server)->Start(std::move(*handler), std::move(options));
  return std::make_shared<ServerPlugin>(kEnd2EndPluginName, runtime, std::move(*server));
}

}  // namespace kyr::endpoint::plugins
