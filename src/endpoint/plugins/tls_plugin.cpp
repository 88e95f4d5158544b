/*
 * Carries work connections to an external server as raw bytes, without reading what is in them.
 * Each connection is dialed first, then admitted by the limiter, then wrapped so that its traffic
 * is counted and its slot returned on close, and finally joined to the tunnel stream. The factory
 * takes the server's host and port out of a URL in the plug-in's configuration.
 */
#include "endpoint/plugins/tls_plugin.h"

#include <boost/url/parse.hpp>

#include "endpoint/builtin_plugins/params.h"
#include "endpoint/plugins/plugin_config.h"
#include "engine/io/join.h"
#include "engine/net/dial.h"
#include "usage/wrap_conn.h"

namespace kyr::endpoint::plugins {

asio::awaitable<void> TlsPlugin::Handle(engine::StreamPtr conn, engine::ConnPtr real_conn,
                                        std::vector<std::byte> extra) {
  const auto& log = runtime_.Log();
  auto dialed = co_await engine::net::DialContext(server_addr_, {});
  if (!dialed) {
    (void)real_conn->Close();
    log.Errorf("connect to external service [%s] error: %s", server_addr_, dialed.error());
    co_return;
  }
  // Asked only after a successful dial, so a failed dial has no slot to give back; a refusal, in
  // turn, has a dialed connection to close.
  auto& limiter = runtime_.Connections();
  if (!limiter.Try()) {
    (void)real_conn->Close();
    (void)(*dialed)->Close();
    co_return;
  }
  auto& statistics = runtime_.Statistics();
  auto external = std::make_shared<usage::WrapConn>(
      std::move(*dialed), [&limiter] { limiter.CloseConnection(); },
      [&statistics](std::size_t n) { statistics.AddTrafficIn(static_cast<std::int64_t>(n)); },
      [&statistics](std::size_t n) { statistics.AddTrafficOut(static_cast<std::int64_t>(n)); });
  if (log.Enabled(engine::log::Level::kDebug)) {
    log.Debugf("join connections, localConn(l[%s] r[%s]) realConn(l[%s] r[%s])", external->LocalAddr().address,
               external->RemoteAddr().address, real_conn->LocalAddr().address, real_conn->RemoteAddr().address);
  }
  // `extra` goes out before the join so that it precedes everything read from `conn`, and through
  // the wrapper so that it passes the same counters.
  if (!extra.empty()) {
    auto written = co_await external->Write(extra);
    if (!written) log.Errorf("error on writing to external service, error: %s", written.error());
  }
  co_await engine::Join(external, std::move(conn));
  log.Debugf("join connections closed");
}

Result<std::shared_ptr<engine::plugin::Plugin>> NewTlsPlugin(PluginRuntime& runtime, const engine::plugin::Params& params) {
  auto config = console::FromJsonText<PluginEnd2EndExternal>(builtin_plugins::Param(params, "plugin_config"));
  if (!config) return Fail(config.error());
  const std::string address = console::GetString(config->CertConfig, "address");
  auto url = boost::urls::parse_uri_reference(address);
  if (!url) {
    return Fail("error on parsing server address. input:[" + address + "] error:" + url.error().message());
  }
  // Host and port as written; the scheme and path mean nothing here.
  std::string server_addr(url->encoded_host_and_port());
  runtime.Log().Infof("external server address [%s]", server_addr);
  return std::make_shared<TlsPlugin>(runtime, std::move(server_addr));
}

}  // namespace kyr::endpoint::plugins
