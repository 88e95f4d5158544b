/*
 * Suspends a coroutine for a random multiple of a base duration. RandomSleep owns the shared
 * generator and its lock, and leaves the arithmetic to RandomSleepDuration.
 */
#include "engine/auth/random_sleep.h"

#include <mutex>

namespace kyr::engine {

std::chrono::nanoseconds RandomSleepDuration(std::chrono::nanoseconds d, double lo, double hi, std::mt19937_64& rng) {
  auto a = static_cast<std::int64_t>(lo * 1000);
  auto b = static_cast<std::int64_t>(hi * 1000);
  // The distribution includes both ends, hence the - 1: bounds 0.5 and 1.5 draw from 500 to 1499,
  // turning 2 s into 1 s to 2.998 s.
  if (a < b) a += std::uniform_int_distribution<std::int64_t>(0, b - a - 1)(rng);
  return std::chrono::nanoseconds(d.count() * a / 1000);
}

asio::awaitable<std::chrono::nanoseconds> RandomSleep(std::chrono::nanoseconds d, double lo, double hi) {
  // One generator for the whole process, as the spread of many retries depends on it.
  static std::mutex mutex;
  static std::mt19937_64 rng(static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  std::chrono::nanoseconds wait;
  {
    // The lock is released before the wait, so one sleeper does not hold up another.
    std::lock_guard lock(mutex);
    wait = RandomSleepDuration(d, lo, hi, rng);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(kUseTuple);
  co_return wait;
}

}  // namespace kyr::engine
