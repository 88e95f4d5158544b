// The agent-wide budget of HTTP requests per minute.
#pragma once

#include "usage/sliding_window.h"

namespace kyr::usage {

struct RequestLimiter {
  explicit RequestLimiter(int limit, SlidingWindow::NowFn now = {})
      : Limit(limit), RateLimiter(limit, std::chrono::seconds(60), std::move(now)) {}

  const int Limit;
  SlidingWindow RateLimiter;
};

// The agent's one instance. Before InitProcessRequestLimiter it admits nothing.
RequestLimiter& ProcessRequestLimiter();
// Creates the process-wide limiter from the plan; called once, before any endpoint serves.
void InitProcessRequestLimiter(int limit);

}  // namespace kyr::usage
