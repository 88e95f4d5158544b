/*
 * Builds three plug-ins from one class, with a Kind saying whether the work connection and the
 * local service use TLS. The factory turns the parameters into a reverse proxy for the local
 * address, then into server options, and fails before any plug-in exists if a step fails. At run
 * time the plug-in only hands connections to its ListenerServer, which calls the proxy for each
 * request.
 */
#include "endpoint/builtin_plugins/reverse_proxy_plugins.h"

#include "endpoint/builtin_plugins/listener_server.h"
#include "endpoint/builtin_plugins/params.h"
#include "endpoint/builtin_plugins/plugin_log.h"
#include "endpoint/builtin_plugins/server_tls.h"
#include "endpoint/reverse_proxy/reverse_proxy.h"

namespace kyr::endpoint::builtin_plugins {
namespace {

// Which side speaks TLS.
struct Kind {
  const char* name;
  // When true, the certificate and key parameters are loaded and a failure to load them fails the
  // construction.
  bool serves_tls;
  // Put in front of "://" and the local address to form the origin.
  const char* local_scheme;
};

constexpr Kind kHTTP2HTTPS{"http2https", false, "https"};
constexpr Kind kHTTPS2HTTP{"https2http", true, "http"};
constexpr Kind kHTTPS2HTTPS{"https2https", true, "https"};

class ReverseProxyPlugin final : public engine::plugin::Plugin {
 public:
  ReverseProxyPlugin(const Kind& kind, http::HandlerPtr proxy, ListenerServerOptions options)
      : kind_(kind), server_(std::move(proxy), std::move(options)) {}

  Result<void> Close() override { return server_.Close(); }
  asio::awaitable<void> Handle(engine::StreamPtr conn, engine::ConnPtr real_conn, std::vector<std::byte> extra) override {
    // Not a coroutine itself: it returns the server's awaitable for the caller to await.
    return server_.Handle(std::move(conn), std::move(real_conn), std::move(extra));
  }
  std::string Name() const override { return kind_.name; }

 private:
  // A reference, so the Kind must outlive the plug-in; the constants above have static storage and
  // do.
  const Kind& kind_;
  ListenerServer server_;
};

// Each rule sets its header; "Host" sets the Host the local service sees.
void setHeaders(http::Request& out, const reverse_proxy::HeaderRules& rules) {
  // set replaces fields of the same name, so a rule's value displaces what the client sent instead
  // of adding a second line.
  for (const auto& [name, value] : rules) out.head.set(name, value);
}

Result<std::shared_ptr<engine::plugin::Plugin>> newReverseProxyPlugin(const engine::plugin::Params& params,
                                                                      const Kind& kind) {
  std::string local_addr = Param(params, "plugin_local_addr");
  // An absent parameter and an empty one both end here, since Param gives "" for either.
  if (local_addr.empty()) return Fail("plugin_local_addr is required");

  reverse_proxy::ReverseProxyOptions proxy_options;
  proxy_options.insecure = true;
  proxy_options.agent_fields = false;
  proxy_options.apply_rules = setHeaders;
  proxy_options.global_headers = RequestHeaderParams(params);
  // Applied after the headers, so the rewrite wins over a "plugin_header_Host".
  if (std::string host = Param(params, "plugin_host_header_rewrite"); !host.empty())
    proxy_options.local_headers["Host"] = host;
  proxy_options.error_log = LogHttpError;
  auto proxy = reverse_proxy::GetReverseProxy(std::string(kind.local_scheme) + "://" + local_addr,
                                              std::move(proxy_options));
  if (!proxy) return Fail(proxy.error());

  // tls stays null unless the Kind serves TLS, and ListenerServer takes null as plain HTTP.
  ListenerServerOptions server_options;
  if (kind.serves_tls) {
    auto tls = ServerTLSConfig(params);
    if (!tls) return Fail(tls.error());
    server_options.tls = std::move(*tls);
  }
  return std::make_shared<ReverseProxyPlugin>(kind, std::move(*proxy), std::move(server_options));
}

}  // namespace

Result<std::shared_ptr<engine::plugin::Plugin>> NewHTTP2HTTPSPlugin(const engine::plugin::Params& params) {
  return newReverseProxyPlugin(params, kHTTP2HTTPS);
}

Result<std::shared_ptr<engine::plugin::Plugin>> NewHTTPS2HTTPPlugin(const engine::plugin::Params& params) {
  return newReverseProxyPlugin(params, kHTTPS2HTTP);
}

Result<std::shared_ptr<engine::plugin::Plugin>> NewHTTPS2HTTPSPlugin(const engine::plugin::Params& params) {
  return newReverseProxyPlugin(params, kHTTPS2HTTPS);
}

}  // namespace kyr::endpoint::builtin_plugins
