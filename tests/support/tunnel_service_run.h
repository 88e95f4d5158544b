// Runs the real tunnel service against an in-process tunnel server for the length of a test
// step: the way plug-in tests publish what they serve.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "common/asio.h"
#include "devserver/tunnel_server.h"
#include "engine/config/client_common_conf.h"
#include "engine/config/proxy_conf.h"
#include "engine/log/log_output.h"
#include "engine/service/service.h"
#include "support/in_process_tunnel_server.h"

namespace kyr::test {

// A loopback port that was free a moment ago: where a test asks the tunnel server to listen.
inline unsigned short FreeLoopbackPort() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// True once something accepts connections on the loopback `port` (a proxy is registered).
inline bool ServedWithin(unsigned short port, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    asio::io_context ioc;
    asio::ip::tcp::socket socket(ioc);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Logs in to `tunnel` with `proxies` on an io_context with two threads of its own, runs
// `client` while the service runs, then closes the service and waits until all of its tasks
// ended; the threads are joined whatever `client` does. Warnings and errors go to `sink`.
// `adjust`, when given, changes the client configuration first (its transport, say).
inline void WithTunnelService(InProcessTunnelServer& tunnel, engine::config::ProxyConfMap proxies,
                              std::shared_ptr<engine::log::LogSink> sink, const std::function<void()>& client,
                              const std::function<void(engine::config::ClientCommonConf&)>& adjust = {}) {
  using namespace std::chrono_literals;
  auto cfg = engine::config::GetDefaultClientConf();
  cfg.HTTPProxy.clear();
  cfg.ServerAddr = "127.0.0.1";
  cfg.ServerPort = tunnel.server->TunnelPort();
  cfg.Token = devserver::kDevTunnelToken;
  if (adjust) adjust(cfg);
  engine::log::LogOutput log_output(engine::log::Level::kWarn, std::move(sink));
  auto agent_ioc = std::make_shared<asio::io_context>();
  engine::service::ServiceDeps deps;
  deps.manager_factory = engine::service::ProxyManagerOfThisBuild();
  deps.log_output = &log_output;
  auto service =
      engine::service::Service::Create(agent_ioc->get_executor(), std::move(proxies), {}, "", cfg, std::move(deps))
          .value();
  std::promise<Result<void>> run_result;
  auto ended = run_result.get_future();
  asio::co_spawn(*agent_ioc, [](auto s, auto out) -> asio::awaitable<void> {
    out.set_value(co_await s->Run());
  }(service, std::move(run_result)), asio::detached);
  std::promise<void> drained_promise;
  auto drained = drained_promise.get_future();
  std::thread runner([agent_ioc, p = std::move(drained_promise)]() mutable {
    std::thread second([agent_ioc] { agent_ioc->run(); });
    agent_ioc->run();
    second.join();
    p.set_value();
  });

  try {
    client();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "client failed: " << e.what();
  }

  service->Close();
  EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
  const bool clean = drained.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(clean) << "tasks of the service still running after it was closed";
  if (!clean) agent_ioc->stop();
  runner.join();
}

}  // namespace kyr::test
