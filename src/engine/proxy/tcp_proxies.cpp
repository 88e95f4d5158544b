#include "engine/proxy/tcp_proxies.h"

#include "engine/plugin/registry.h"
#include "engine/proxy/tcp_work_conn.h"

namespace kyr::engine::proxy {

asio::awaitable<Result<void>> TCPFamilyProxy::Run() {
  const auto& base = cfg_->GetBaseInfo();
  if (base.Plugin.empty()) co_return Result<void>{};
  auto created = plugin::Create(base.Plugin, base.PluginParams.value_or(plugin::Params{}));
  if (!created) co_return Fail(created.error());
  std::shared_ptr<plugin::Plugin> previous;
  {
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
    current = std::move(proxy_plugin_);
  }
  if (current) (void)current->Close();
}

std::shared_ptr<plugin::Plugin> TCPFamilyProxy::currentPlugin() {
  std::lock_guard lock(mutex_);
  return proxy_plugin_;
}

asio::awaitable<void> TCPFamilyProxy::InWorkConn(ConnPtr work_conn, msg::StartWorkConn start) {
  const auto& base = cfg_->GetBaseInfo();
  co_await HandleTCPWorkConnection(base_.ctx, base, currentPlugin(), base, base_.limiter, std::move(work_conn),
                                   base_.client_cfg.Token, std::move(start));
}

asio::awaitable<void> XTCPProxy::InWorkConn(ConnPtr work_conn, msg::StartWorkConn) {
  base_.ctx.logger->Warnf("xtcp work connections are not supported by this build, closing it");
  (void)work_conn->Close();
  co_return;
}

}  // namespace kyr::engine::proxy
