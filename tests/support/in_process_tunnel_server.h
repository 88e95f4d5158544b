// The development tunnel server on an io_context and thread of its own, for tests that run the
// tunnel service against a real server in the same process.
#pragma once

#include <memory>
#include <ostream>
#include <thread>

#include "common/asio.h"
#include "devserver/tunnel_server.h"

namespace kyr::test {

struct InProcessTunnelServer {
  InProcessTunnelServer() {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    server = devserver::TunnelServer::Listen(ioc.get_executor(), devserver::TunnelOptions{}, tls, faults, log).value();
    server->Start();
    thread = std::thread([this] { ioc.run(); });
  }
  ~InProcessTunnelServer() {
    server->Close();
    asio::post(ioc, [this] { server.reset(); });
    work.reset();
    ioc.stop();
    thread.join();
  }

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::ostream discard{nullptr};
  devserver::TunnelLog log{discard};
  devserver::FaultSwitches faults{devserver::TunnelFaults{}};
  std::unique_ptr<devserver::TunnelServer> server;
  std::thread thread;
};

}  // namespace kyr::test
