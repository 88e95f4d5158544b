// Connections to one LAN service: dials TCP (and TLS for "https" targets) and keeps finished
// connections for reuse, like a browser's per-host pool.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/asio.h"
#include "common/result.h"
#include "endpoint/reverse_proxy/lan_connection.h"
#include "endpoint/reverse_proxy/lan_target.h"
#include "engine/io/stream.h"
#include "engine/net/tls_config.h"

namespace kyr::endpoint::reverse_proxy {

class LanTransport {
 public:
  // `insecure` skips verification of the LAN service's certificate.
  LanTransport(LanTarget target, bool insecure, std::size_t max_idle = 128);

  // The connection used last of the idle ones, or null. The service may have closed it
  // meanwhile; with `check_open`, connections it has visibly closed are dropped first (a
  // request that must not be sent twice needs a connection that is still open).
  std::unique_ptr<LanConnection> TakeIdle(bool check_open = false);
  // Opens a new connection.
  asio::awaitable<Result<std::unique_ptr<LanConnection>>> Dial();
  // Gives back a connection whose last exchange ended cleanly.
  void Release(std::unique_ptr<LanConnection> conn);

  const LanTarget& Target() const { return target_; }

 private:
  LanTarget target_;
  std::optional<asio::ip::tcp::endpoint> literal_;  // the target when its host is an address
  std::size_t max_idle_;
  std::shared_ptr<const engine::net::TLSClientConfig> tls_;
  std::mutex mu_;
  std::vector<std::unique_ptr<LanConnection>> idle_;
};

}  // namespace kyr::endpoint::reverse_proxy
