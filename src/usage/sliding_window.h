// Admissions per period: at most `limit` events in any span of `interval`.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace kyr::usage {

class SlidingWindow {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  struct Decision {
    bool admitted = false;
    // For a refusal: the time until the oldest recorded admission leaves the window.
    Clock::duration remaining{};
  };

  // A limit of 0 or less admits nothing (a plan that grants no connections or requests) and
  // reports the whole interval as the wait.
  explicit SlidingWindow(int limit, Clock::duration interval = std::chrono::seconds(60), NowFn now = {});

  Decision Try();
  int Limit() const { return limit_; }

 private:
  const int limit_;
  const Clock::duration interval_;
  NowFn now_;
  std::mutex mu_;
  // The recorded admissions as a ring: once full, `oldest_` indexes the oldest and each
  // admission overwrites it, so every update touches one end only.
  std::vector<Clock::time_point> times_;
  std::size_t oldest_ = 0;
};

}  // namespace kyr::usage
