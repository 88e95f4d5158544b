// What the control connection needs from its proxy manager. The production manager is
// proxy::Manager; the seam lets a control connection run against a stand-in.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/proxy/manager.h"

namespace kyr::engine::control {

class ProxyManager {
 public:
  virtual ~ProxyManager() = default;
  virtual void Reload(const config::ProxyConfMap& proxies) = 0;
  virtual asio::awaitable<Result<void>> StartProxy(std::string name, std::string remote_addr,
                                                   std::string server_error) = 0;
  virtual void HandleWorkConn(const std::string& name, ConnPtr work_conn, msg::StartWorkConn start) = 0;
  virtual void Close() = 0;
};

// Makes the manager of one control connection: everything it sends goes to `send_ch`.
using ProxyManagerFactory = std::function<std::shared_ptr<ProxyManager>(
    std::shared_ptr<proxy::SendQueue> send_ch, const config::ClientCommonConf& client_cfg, int server_udp_port,
    proxy::ProxyContext ctx)>;

}  // namespace kyr::engine::control
