// The UDP port where the two ends of an "xtcp" proxy meet: a visitor asks for a proxy with
// NatHoleVisitor, the server gives the proxy's client a hole id (sid) through a work connection,
// the client reports with NatHoleClient from its own UDP socket, and both ends then learn the
// other's address in NatHoleResp and punch towards it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "common/asio.h"
#include "common/result.h"
#include "devserver/tunnel_hub.h"

namespace kyr::devserver {

class NatHoleServer : public std::enable_shared_from_this<NatHoleServer> {
 public:
  using udp = asio::ip::udp;

  // Binds `address`:`port` (0 = chosen by the system) at once.
  static Result<std::shared_ptr<NatHoleServer>> Listen(std::shared_ptr<TunnelHub> hub, const std::string& address,
                                                       unsigned short port);
  unsigned short Port() const { return port_; }
  void Start();
  // Stops answering; holes being made are dropped. Any thread.
  void Close();

  // How long the client has to report after it was given a sid.
  static constexpr std::chrono::seconds kClientReportTimeout{10};

 private:
  struct Hole {
    std::string proxy_name;
    udp::endpoint visitor;
    std::shared_ptr<asio::steady_timer> wait;  // cancelled when the client reports
  };

  NatHoleServer(std::shared_ptr<TunnelHub> hub, asio::strand<asio::any_io_executor> strand, udp::socket socket);
  static asio::awaitable<void> receiveLoop(std::shared_ptr<NatHoleServer> self);
  // The rest run on the strand.
  void onVisitor(const engine::msg::NatHoleVisitor& visitor, const udp::endpoint& from);
  void onClient(const engine::msg::NatHoleClient& client, const udp::endpoint& from);
  static asio::awaitable<void> engageClient(std::shared_ptr<NatHoleServer> self, std::shared_ptr<ControlSession> control,
                                            std::string proxy_name, std::string sid);
  void answer(const engine::msg::NatHoleResp& resp, const udp::endpoint& to);
  void refuse(const std::string& error, const udp::endpoint& to);

  std::shared_ptr<TunnelHub> hub_;
  asio::strand<asio::any_io_executor> strand_;
  udp::socket socket_;
  unsigned short port_ = 0;
  std::map<std::string, Hole> holes_;  // by sid
};

}  // namespace kyr::devserver
