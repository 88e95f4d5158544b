/*
 * Admits an event while the ring still has room or once its oldest entry is at least one interval
 * old, and then overwrites that entry.
 */
#include "usage/sliding_window.h"

namespace kyr::usage {

SlidingWindow::SlidingWindow(int limit, Clock::duration interval, NowFn now)
    : limit_(limit), interval_(interval), now_(now ? std::move(now) : NowFn(&Clock::now)) {}

SlidingWindow::Decision SlidingWindow::Try() {
  if (limit_ <= 0) return {false, interval_};
  auto now = now_();
  std::lock_guard lock(mu_);
  if (times_.size() < static_cast<std::size_t>(limit_)) {
    times_.push_back(now);
    return {true, {}};
  }
  auto& oldest = times_[oldest_];
  // With a 60 s interval and an oldest admission 45 s ago, this refuses with 15 s remaining; at
  // exactly 60 s it admits.
  if (now - oldest < interval_) return {false, interval_ - (now - oldest)};
  oldest = now;
  oldest_ = (oldest_ + 1) % times_.size();
  return {true, {}};
}

}  // namespace kyr::usage
