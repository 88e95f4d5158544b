// Serves a handler on 127.0.0.1 with its own I/O thread, for clients that need a real TCP
// port (libcurl, a browser).
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "endpoint/http/server.h"
#include "engine/io/tcp_conn.h"

namespace kyr::endpoint::auth {

class LoopbackServer {
 public:
  explicit LoopbackServer(http::HandlerPtr handler)
      : server_(http::Server::Make(std::move(handler))),
        acceptor_(ioc_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ioc_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~LoopbackServer() {
    asio::post(ioc_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      server_->Close();
    });
    // Lets the closed connections' coroutines finish before the context goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ioc_.stop();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kUseTuple);
      if (ec) co_return;
      asio::co_spawn(ioc_, server_->ServeConn(engine::TcpConn::Make(std::move(socket))), asio::detached);
    }
  }

  asio::io_context ioc_;
  std::shared_ptr<http::Server> server_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace kyr::endpoint::auth
