// What the endpoint plug-ins share across the process: the stores, counters and limiters their
// routers use, the agent's addresses, the engine log, and one I/O thread for the things that
// outlive any single tunnel connection (the plug-ins' loopback listeners, the WebSocket
// bridges). main makes one and hands it to RegisterEndpointPlugins; tests make their own.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/asio.h"
#include "common/result.h"
#include "endpoint/router/endpoint_router.h"
#include "engine/log/logger.h"
#include "usage/connection_limiter.h"
#include "usage/request_limiter.h"
#include "usage/statistics.h"

namespace kyr::endpoint::plugins {

struct PluginRuntimeOptions {
  // Asked at each use: the start command replaces the process limiters once it knows the plan.
  std::function<usage::Statistics&()> statistics = usage::ProcessStatistics;
  std::function<usage::RequestLimiter&()> requests = usage::ProcessRequestLimiter;
  std::function<usage::ConnectionLimiter&()> connections = usage::ProcessConnectionLimiter;
  // The agent's public address (blocking: asks a web service) and LAN address. Empty
  // functions give "".
  std::function<Result<std::string>()> wan_ip;
  std::function<Result<std::string>()> lan_ip;
  // Null: the engine log.
  std::shared_ptr<const engine::log::Logger> log;
};

class PluginRuntime {
 public:
  using Options = PluginRuntimeOptions;

  explicit PluginRuntime(Options options = {});
  // Stops the bridges and the I/O thread; every plug-in made with this runtime must be closed
  // and gone by then.
  ~PluginRuntime();
  PluginRuntime(const PluginRuntime&) = delete;
  PluginRuntime& operator=(const PluginRuntime&) = delete;

  // For a router built now (the limiters as they are at this moment).
  router::RouterServices RouterServices();

  usage::Statistics& Statistics() const { return options_.statistics(); }
  usage::ConnectionLimiter& Connections() const { return options_.connections(); }
  const engine::log::Logger& Log() const { return *options_.log; }

  // The runtime's own I/O thread, started on first use. What runs on it may keep the context
  // itself alive past the runtime; the thread ends with the runtime.
  std::shared_ptr<asio::io_context> IoContext();

  // The public address, looked up once per process: plug-ins are created on the engine's I/O
  // threads, which must not wait for the web service at every proxy start. A failed look-up
  // is kept too, so an unreachable service costs its time-out once.
  Result<std::string> WanIP();

 private:
  Options options_;
  std::shared_ptr<router::OAuth2Store> oauth2_;
  std::shared_ptr<router::BridgeStore> bridges_;
  // Shared by the file endpoints of every router, however many endpoints serve files.
  // Made with the first router, so commands that serve nothing start no threads for it.
  std::once_flag file_pool_made_;
  std::shared_ptr<asio::thread_pool> file_pool_;

  std::mutex wan_mu_;  // held during the look-up, so concurrent callers share it
  std::optional<Result<std::string>> wan_ip_;

  std::mutex io_mu_;
  std::shared_ptr<asio::io_context> ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread io_thread_;
  std::future<void> ended_;  // ready once the thread's run has returned
};

}  // namespace kyr::endpoint::plugins
