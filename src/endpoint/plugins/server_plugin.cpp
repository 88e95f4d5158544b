/*
 * Passes work connections to an in-process server as if they had come in over loopback. A
 * connection is checked against the server's closed state, then against the connection limiter,
 * and is then wrapped so that closing it gives the slot back. The two free functions put a
 * plug-in's configured headers and the agent log into the forms its server takes.
 */
#include "endpoint/plugins/server_plugin.h"

#include "endpoint/builtin_plugins/work_conn.h"
#include "endpoint/http/http_logger.h"
#include "usage/wrap_conn.h"

namespace kyr::endpoint::plugins {

ServerPlugin::ServerPlugin(std::string name, PluginRuntime& runtime, std::unique_ptr<LocalServer> server)
    : name_(std::move(name)), runtime_(runtime), server_(std::move(server)) {}

asio::awaitable<void> ServerPlugin::Handle(engine::StreamPtr conn, engine::ConnPtr real_conn,
                                           std::vector<std::byte> extra) {
  const auto& log = runtime_.Log();
  // In-process, the local server refuses connections only once it is closed.
  if (server_->Closed()) {
    (void)real_conn->Close();
    log.Errorf("connect to local service [%s] error: %s", server_->Address(), "local server closed");
    co_return;
  }
  // One reference serves both admission and release: the process limiter may be replaced
  // meanwhile, and the slot must go back to the one that granted it.
  auto& limiter = runtime_.Connections();
  if (!limiter.Try()) {
    (void)real_conn->Close();
    (void)conn->Close();
    co_return;
  }
  auto local = std::make_shared<usage::WrapConn>(
      AsLoopbackConn(builtin_plugins::WorkConn(std::move(conn), real_conn, std::move(extra)), server_->Address()),
      [&limiter] { limiter.CloseConnection(); });
  if (log.Enabled(engine::log::Level::kDebug)) {
    log.Debugf("join connections, localConn(l[%s] r[%s]) realConn(l[%s] r[%s])", local->LocalAddr().address,
               local->RemoteAddr().address, real_conn->LocalAddr().address, real_conn->RemoteAddr().address);
  }
  co_await server_->ServeConn(std::move(local));
  log.Debugf("join connections closed");
}

router::HeaderRules HeaderRulesOf(const std::shared_ptr<console::CustomStringMap>& headers) {
  return headers ? router::HeaderRules(headers->begin(), headers->end()) : router::HeaderRules{};
}

// The returned callback uses `runtime` by reference, so the runtime must outlive it.
std::function<void(std::string_view)> ServerErrorLog(const PluginRuntime& runtime, std::string prefix) {
  http::HTTPLogger logger(std::move(prefix), [&runtime](http::HTTPLogger::Level level, std::string_view message) {
    if (level == http::HTTPLogger::Level::kDebug) {
      // The message is an argument, not the format, so a "%" in it prints as it stands.
      runtime.Log().Debugf("%s", std::string(message));
    } else {
      runtime.Log().Infof("%s", std::string(message));
    }
  });
  return logger.AsErrorLog();
}

}  // namespace kyr::endpoint::plugins
