// Proxy objects of the TCP family: every work connection goes to the plug-in, when the proxy
// names one, or to the local service.
#pragma once

#include <mutex>

#include "engine/plugin/plugin.h"
#include "engine/proxy/base_proxy.h"

namespace kyr::engine::proxy {

// "tcp", "tcpmux", "http", "https" and "stcp" serve connections the same way.
class TCPFamilyProxy : public Proxy {
 public:
  TCPFamilyProxy(BaseProxy base, std::shared_ptr<const config::ProxyConf> cfg)
      : base_(std::move(base)), cfg_(std::move(cfg)) {}

  asio::awaitable<Result<void>> Run() override;
  void Close() override;
  asio::awaitable<void> InWorkConn(ConnPtr work_conn, msg::StartWorkConn start) override;

 protected:
  std::shared_ptr<plugin::Plugin> currentPlugin();

  BaseProxy base_;
  std::shared_ptr<const config::ProxyConf> cfg_;

 private:
  std::mutex mutex_;
  std::shared_ptr<plugin::Plugin> proxy_plugin_;
};

// Direct peer-to-peer connections: each work connection names a hole to punch towards a
// visitor, and the visitor's stream through it is served like any other.
class XTCPProxy final : public TCPFamilyProxy {
 public:
  using TCPFamilyProxy::TCPFamilyProxy;
  asio::awaitable<void> InWorkConn(ConnPtr work_conn, msg::StartWorkConn start) override;
};

}  // namespace kyr::engine::proxy
