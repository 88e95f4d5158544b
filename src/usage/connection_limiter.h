// Bounds public connections: how many may start per minute and how many may be open at once.
#pragma once

#include <mutex>

#include "usage/sliding_window.h"

namespace kyr::usage {

class ConnectionLimiter {
 public:
  // `limit` new connections per 60 seconds, `alive_limit` open at once; 0 or less admits none.
  ConnectionLimiter(int limit, int alive_limit, SlidingWindow::NowFn now = {});

  // True when a new connection may start; the caller then calls CloseConnection once when it
  // ends. A refusal for the open-connection bound still uses one admission of the minute.
  bool Try();
  void CloseConnection();

  int Alive() const;

 private:
  mutable std::mutex mu_;  // taken before the window's own lock, never after
  int alive_limit_;
  int alive_ = 0;
  SlidingWindow rate_limiter_;
};

// The agent's one instance. Before InitProcessConnectionLimiter it admits nothing.
ConnectionLimiter& ProcessConnectionLimiter();
// Creates the process-wide limiter from the plan; called once, before any endpoint serves.
void InitProcessConnectionLimiter(int limit, int alive_limit);

}  // namespace kyr::usage
