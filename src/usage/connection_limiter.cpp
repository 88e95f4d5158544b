/*
 * Bounds connections with a per-minute window and a count of open ones, both handled under one
 * mutex so that no other thread can slip in between the check and the increment.
 */
#include "usage/connection_limiter.h"

#include <atomic>

namespace kyr::usage {

ConnectionLimiter::ConnectionLimiter(int limit, int alive_limit, SlidingWindow::NowFn now)
    : alive_limit_(alive_limit), rate_limiter_(limit, std::chrono::seconds(60), std::move(now)) {}

bool ConnectionLimiter::Try() {
  std::lock_guard lock(mu_);
  if (!rate_limiter_.Try().admitted) return false;
  if (alive_ >= alive_limit_) return false;
  ++alive_;
  return true;
}

void ConnectionLimiter::CloseConnection() {
  std::lock_guard lock(mu_);
  // The floor at zero keeps a surplus call from letting more than alive_limit_ connections open
  // later.
  if (alive_ > 0) --alive_;
}

int ConnectionLimiter::Alive() const {
  std::lock_guard lock(mu_);
  return alive_;
}

namespace {
std::atomic<ConnectionLimiter*> process_limiter{nullptr};
}  // namespace

ConnectionLimiter& ProcessConnectionLimiter() {
  // With zero limits every Try fails, so callers that come before initialisation are refused and
  // need no null check.
  static ConnectionLimiter refuse_all(0, 0);
  auto* limiter = process_limiter.load(std::memory_order_acquire);
  return limiter ? *limiter : refuse_all;
}

void InitProcessConnectionLimiter(int limit, int alive_limit) {
  // Lives until the process ends, like every user of it.
  process_limiter.store(new ConnectionLimiter(limit, alive_limit), std::memory_order_release);
}

}  // namespace kyr::usage
