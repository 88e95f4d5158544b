// The development tunnel server on an io_context and thread of its own, for tests that run the
// tunnel service against a real server in the same process.
#pragma once

#include <future>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include "common/asio.h"
#include "devserver/tunnel_server.h"

namespace kyr::test {

struct InProcessTunnelServer {
  // With `keep_log`, LogText gives what the server logged.
  explicit InProcessTunnelServer(bool keep_log = false) : log(keep_log ? static_cast<std::ostream&>(kept) : discard) {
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

  // Read on the server's thread, which is the one that writes it.
  std::string LogText() {
    std::promise<std::string> text;
    asio::post(ioc, [&] { text.set_value(kept.str()); });
    return text.get_future().get();
  }

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::ostream discard{nullptr};
  std::ostringstream kept;
  devserver::TunnelLog log{discard};
  devserver::FaultSwitches faults{devserver::TunnelFaults{}};
  std::unique_ptr<devserver::TunnelServer> server;
  std::thread thread;
};

}  // namespace kyr::test
