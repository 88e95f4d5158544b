// A token bucket shared by every work connection of one proxy: all bytes read and written on
// them draw from one budget of `rate` bytes per second, with a bucket of `burst` bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "common/asio.h"
#include "common/result.h"

namespace kyr::engine::proxy {

class BandwidthLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The bucket starts full.
  BandwidthLimiter(std::int64_t rate, std::int64_t burst, Clock clock = std::chrono::steady_clock::now);

  std::int64_t Burst() const { return burst_; }
  std::int64_t Rate() const { return rate_; }

  // Takes `n` tokens now, letting the bucket go into debt, and says how long the caller must
  // wait before using them. Callers that reserve one after another queue up fairly, because
  // each one's debt delays the next. Fails without taking anything when `n` exceeds the burst.
  Result<std::chrono::nanoseconds> Reserve(std::int64_t n);

  // Reserve, then sleep for the wait on the calling coroutine's executor.
  asio::awaitable<Result<void>> WaitN(std::int64_t n);

 private:
  const std::int64_t rate_;
  const std::int64_t burst_;
  Clock clock_;
  std::mutex mutex_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
};

using BandwidthLimiterPtr = std::shared_ptr<BandwidthLimiter>;

}  // namespace kyr::engine::proxy
