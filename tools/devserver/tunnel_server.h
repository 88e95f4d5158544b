// The tunnel server of keloway-devserver: the peer of the agent's tunnel engine on loopback.
// Clients log in on the tunnel port (plain, TLS with or without the 0x17 head byte, or
// WebSocket; yamux or one connection per stream); "tcp" proxies get public ports of their
// own, "http" proxies share the vhost HTTP port and are routed by Host; the vhost HTTPS port
// ends TLS with a certificate for the name asked for and routes the same way. KCP sessions on
// the tunnel port's UDP twin are served like TCP connections, and "xtcp" visitors and clients
// meet on the nat hole UDP port.
#pragma once

#include <memory>

#include "common/asio.h"
#include "common/result.h"
#include "devserver/tunnel_hub.h"

namespace kyr::engine::kcp {
class KcpListener;
}

namespace kyr::devserver {

class NatHoleServer;

class TunnelServer {
 public:
  // Binds every port at once so that they are known before Start.
  static Result<std::unique_ptr<TunnelServer>> Listen(const asio::any_io_executor& ex, TunnelOptions options,
                                                      std::shared_ptr<asio::ssl::context> tls, FaultSwitches& faults,
                                                      TunnelLog& log);
  ~TunnelServer();
  TunnelServer(const TunnelServer&) = delete;
  TunnelServer& operator=(const TunnelServer&) = delete;

  unsigned short TunnelPort() const;
  unsigned short VhostHttpPort() const;
  unsigned short VhostHttpsPort() const;
  // 0 when off.
  unsigned short NatHolePort() const;
  void Start();
  // Drops every client's control connection, as a server restart would. Any thread.
  void DropControls();
  // Stops accepting and drops every client.
  void Close();

  // An accepting socket and the hub it serves; kept alive by its accept loop.
  struct Listener;

 private:
  TunnelServer(std::shared_ptr<TunnelHub> hub, std::shared_ptr<Listener> tunnel, std::shared_ptr<Listener> vhost,
               std::shared_ptr<Listener> vhost_https);

  std::shared_ptr<TunnelHub> hub_;
  std::shared_ptr<Listener> tunnel_;
  std::shared_ptr<Listener> vhost_;
  std::shared_ptr<Listener> vhost_https_;
  std::shared_ptr<engine::kcp::KcpListener> kcp_;  // null when off
  std::shared_ptr<NatHoleServer> nat_hole_;        // null when off
};

}  // namespace kyr::devserver
