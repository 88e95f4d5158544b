// Pieces the long runs of the tunnel service share: the development tunnel server in this
// process, a quick back-off, a log sink that keeps warnings, and the memory figures.
#pragma once

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devserver/tunnel_server.h"
#include "engine/log/log_output.h"
#include "engine/service/service.h"
#include "support/in_process_tunnel_server.h"

// Live heap bytes as the sanitizer's allocator counts them; absent without it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace kyr::engine::soak {

inline std::size_t LiveHeapBytes() {
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  return mallinfo2().uordblks;
}

inline unsigned short FreePort() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Keeps warnings and errors for the report; the rest is dropped.
struct KeepSink final : log::LogSink {
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    if (lines.size() < 200) lines.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// The service's sense of time: real time plus every pause it was told it took.
using SkippedTime = std::atomic<std::int64_t>;

// The back-off's rhythm is tested elsewhere; here reconnections are quick, and the time the
// pause stands for is added to the clock so that the back-off window still runs out.
inline asio::awaitable<std::chrono::nanoseconds> ShortSleep(std::shared_ptr<SkippedTime> skipped,
                                                            std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
  co_await timer.async_wait(kUseTuple);
  *skipped += d.count();
  co_return d;
}

// Quick reconnections for a service (see ShortSleep).
inline void UseShortSleep(service::ServiceDeps& deps) {
  auto skipped = std::make_shared<SkippedTime>(0);
  deps.sleep = [skipped](std::chrono::nanoseconds d, double, double) { return ShortSleep(skipped, d); };
  deps.now = [skipped] { return std::chrono::steady_clock::now() + std::chrono::nanoseconds(skipped->load()); };
}

inline asio::awaitable<void> RunService(std::shared_ptr<service::Service> service, std::promise<Result<void>> out) {
  auto result = co_await service->Run();
  out.set_value(std::move(result));
}

using test::InProcessTunnelServer;

// Runs an io_context on two threads that end by themselves once it has no work left;
// `drained` is ready then.
inline std::thread RunUntilOutOfWork(std::shared_ptr<asio::io_context> ioc, std::promise<void> drained) {
  return std::thread([ioc, p = std::move(drained)]() mutable {
    std::thread second([ioc] { ioc->run(); });
    ioc->run();
    second.join();
    p.set_value();
  });
}

}  // namespace kyr::engine::soak
