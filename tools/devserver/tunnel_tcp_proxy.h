// The public TCP port of one "tcp" proxy.
#pragma once

#include <memory>
#include <string>

#include "common/asio.h"
#include "common/result.h"
#include "engine/msg/message.h"

namespace kyr::devserver {

class ControlSession;

class TcpProxyListener : public std::enable_shared_from_this<TcpProxyListener> {
 public:
  // Binds `address`:`port` (0 = chosen by the system) at once, so a taken port is the proxy's
  // registration error.
  static Result<std::shared_ptr<TcpProxyListener>> Listen(const asio::any_io_executor& ex, const std::string& address,
                                                          unsigned short port, std::weak_ptr<ControlSession> control,
                                                          engine::msg::NewProxy proxy);
  unsigned short Port() const { return port_; }
  // Accepts until Close; each connection goes through the owning client.
  void Start();
  void Close();

 private:
  TcpProxyListener(asio::ip::tcp::acceptor acceptor, std::weak_ptr<ControlSession> control, engine::msg::NewProxy proxy);
  static asio::awaitable<void> acceptLoop(std::shared_ptr<TcpProxyListener> self);

  asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  // Weak: the client's session owns this listener.
  std::weak_ptr<ControlSession> control_;
  engine::msg::NewProxy proxy_;
};

}  // namespace kyr::devserver
