/*
 * Supervises a connection with one timer: wait() sets the next wake-up, onTimer() closes the
 * connection or calls wait() again.
 */
#include "endpoint/http/conn_watchdog.h"

namespace kyr::endpoint::http {

std::shared_ptr<ConnWatchdog> ConnWatchdog::Start(const asio::any_io_executor& ex, engine::ConnPtr conn,
                                                  Clock::duration tick) {
  std::shared_ptr<ConnWatchdog> dog(new ConnWatchdog(ex, std::move(conn), tick));
  // The timer's handler may run on another thread before Start returns.
  std::lock_guard lock(dog->mu_);
  dog->wait();
  return dog;
}

void ConnWatchdog::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  timer_.cancel();
}

void ConnWatchdog::wait() {
  auto now = Clock::now();
  auto deadline = deadline_.load(std::memory_order_relaxed);
  // With a 5 s tick, a deadline 2 s away wakes the timer in 2 s, one 8 s away in 5 s.
  timer_.expires_at(deadline != 0 ? std::min(Clock::time_point(Clock::duration(deadline)), now + tick_)
                                  : now + tick_);
  timer_.async_wait([self = shared_from_this()](boost::system::error_code) { self->onTimer(); });
}

void ConnWatchdog::onTimer() {
  std::lock_guard lock(mu_);
  // A handler already queued when Stop cancels the timer still runs, so the flag decides.
  if (stopped_) return;
  auto deadline = deadline_.load(std::memory_order_relaxed);
  if (deadline != 0 && Clock::now().time_since_epoch().count() >= deadline) {
    // Close makes the pending operation fail, whatever kind of stream it is.
    (void)conn_->Close();
    return;
  }
  wait();
}

}  // namespace kyr::endpoint::http
