/*
 * Keeps a proxy's plug-in and passes each work connection, with the proxy's settings, to the
 * handler for its kind. Run creates the plug-in, InWorkConn takes a snapshot of it, and Close
 * drops it. These calls may overlap, so the pointer is read and changed only under the mutex.
 */
#include "engine/proxy/tcp_proxies.h"

#include "engine/plugin/registry.h"
#include "engine/proxy/tcp_work_conn.h"
#include "engine/proxy/xtcp_work_conn.h"

namespace kyr::engine::proxy {

asio::awaitable<Result<void>> TCPFamilyProxy::Run() {
  const auto& base = cfg_->GetBaseInfo();
  if (base.Plugin.empty()) co_return Result<void>{};
  auto created = plugin::Create(base.Plugin, base.PluginParams.value_or(plugin::Params{}));
  if (!created) co_return Fail(created.error());
  std::shared_ptr<plugin::Plugin> previous;
  {
    // The lock covers just the swap. The old plug-in is closed after it is released, so a slow
    // Close does not hold up currentPlugin.
    std::lock_guard lock(mutex_);
    previous = std::exchange(proxy_plugin_, std::move(*created));
  }
  // A second start replaces the plug-in of the first.
  if (previous) (void)previous->Close();
  co_return Result<void>{};
}

void TCPFamilyProxy::Close() {
  std::shared_ptr<plugin::Plugin> current;
  {
    std::lock_guard lock(mutex_);
    // Moving the pointer out leaves it null, so a repeated Close finds nothing to do.
    current = std::move(proxy_plugin_);
  }
  if (current) (void)current->Close();
}

// Returns a copy that keeps the plug-in object alive for the connection using it, even if Run or
// Close replaces the member meanwhile.
std::shared_ptr<plugin::Plugin> TCPFamilyProxy::currentPlugin() {
  std::lock_guard lock(mutex_);
  return proxy_plugin_;
}

asio::awaitable<void> TCPFamilyProxy::InWorkConn(ConnPtr work_conn, msg::StartWorkConn start) {
  const auto& base = cfg_->GetBaseInfo();
  co_await HandleTCPWorkConnection(base_.ctx, base, currentPlugin(), base, base_.limiter, std::move(work_conn),
                                   base_.client_cfg.Token, std::move(start));
}

asio::awaitable<void> XTCPProxy::InWorkConn(ConnPtr work_conn, msg::StartWorkConn start) {
  const auto& base = cfg_->GetBaseInfo();
  XtcpHoleSettings settings;
  settings.server_addr = base_.client_cfg.ServerAddr;
  settings.server_udp_port = base_.server_udp_port;
  settings.proxy_name = base.ProxyName;
  if (const auto* xtcp = dynamic_cast<const config::XTCPProxyConf*>(cfg_.get())) settings.secret_key = xtcp->Sk;
  co_await HandleXTCPWorkConnection(base_.ctx, std::move(settings), base, currentPlugin(), base, base_.limiter,
                                    std::move(work_conn), std::move(start));
}

}  // namespace kyr::engine::proxy
