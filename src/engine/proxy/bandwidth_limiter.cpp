/*
 * Meters bytes with a token bucket that is refilled from the elapsed time at each reservation, not
 * by a timer. WaitN lets Reserve do the accounting under the mutex and sleeps after it is
 * released, so waiting callers do not block others from reserving.
 */
#include "engine/proxy/bandwidth_limiter.h"

#include <algorithm>
#include <cmath>

#include "engine/log/logger.h"

namespace kyr::engine::proxy {

// last_ calls the member clock_, as the parameter has been moved from; clock_ must therefore stay
// declared before last_.
BandwidthLimiter::BandwidthLimiter(std::int64_t rate, std::int64_t burst, Clock clock)
    : rate_(rate), burst_(burst), clock_(std::move(clock)), tokens_(static_cast<double>(burst)), last_(clock_()) {}

Result<std::chrono::nanoseconds> BandwidthLimiter::Reserve(std::int64_t n) {
  if (n > burst_) return Fail(log::Sprintf("rate: Wait(n=%lld) exceeds limiter's burst %lld", static_cast<long long>(n),
                                           static_cast<long long>(burst_)));
  if (n <= 0) return std::chrono::nanoseconds(0);
  std::lock_guard lock(mutex_);
  auto now = clock_();
  if (now > last_) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + elapsed * static_cast<double>(rate_));
    last_ = now;
  }
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return std::chrono::nanoseconds(0);
  // With a rate of 1000 and 100 tokens left, reserving 600 leaves -500 and gives a wait of 0.5 s.
  // Rounding up avoids waking early.
  double seconds = -tokens_ / static_cast<double>(rate_);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(seconds * 1e9)));
}

asio::awaitable<Result<void>> BandwidthLimiter::WaitN(std::int64_t n) {
  auto wait = Reserve(n);
  if (!wait) co_return Fail(wait.error());
  if (wait->count() == 0) co_return Result<void>{};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(*wait);
  auto [ec] = co_await timer.async_wait(kUseTuple);
  // The tokens stay taken when the sleep is interrupted.
  if (ec) co_return Fail(Error("rate: wait interrupted", ec));
  co_return Result<void>{};
}

}  // namespace kyr::engine::proxy
