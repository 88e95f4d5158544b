// Closes a served connection once its current I/O deadline passes. The session arms and
// disarms the deadline with plain atomic stores around each read and write, so supervising
// costs nothing per request; the watchdog's timer wakes up only every `tick`.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "common/asio.h"
#include "engine/io/stream.h"

namespace kyr::endpoint::http {

class ConnWatchdog : public std::enable_shared_from_this<ConnWatchdog> {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts watching `conn`. A deadline armed while the timer waits is caught at most `tick`
  // late. The watchdog keeps itself alive until Stop, or until it closed the connection.
  static std::shared_ptr<ConnWatchdog> Start(const asio::any_io_executor& ex, engine::ConnPtr conn,
                                             Clock::duration tick);

  void Arm(Clock::duration timeout) { ArmAt(Clock::now() + timeout); }
  void ArmAt(Clock::time_point deadline) {
    deadline_.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
  }
  void Disarm() { deadline_.store(0, std::memory_order_relaxed); }
  // Ends the watch: the connection is never closed by the watchdog afterwards. Safe from any
  // thread, while the timer's handler runs on another.
  void Stop();

 private:
  ConnWatchdog(const asio::any_io_executor& ex, engine::ConnPtr conn, Clock::duration tick)
      : conn_(std::move(conn)), tick_(tick), timer_(ex) {}
  // Called with mu_ held.
  void wait();
  void onTimer();

  engine::ConnPtr conn_;
  Clock::duration tick_;
  std::atomic<Clock::rep> deadline_{0};
  // The timer is shared by Stop and the timer's handler, which may run on different threads.
  std::mutex mu_;
  asio::steady_timer timer_;
  bool stopped_ = false;
};

}  // namespace kyr::endpoint::http
