// A completion latch of one worker: others learn when it has started and when it has ended.
#pragma once

#include "engine/control/one_shot.h"

namespace kyr::engine::control {

class Shutdown {
 public:
  explicit Shutdown(const asio::any_io_executor& ex) : start_(ex), done_(ex) {}

  void Start() { start_.Fire(); }
  asio::awaitable<void> WaitStart() { return start_.Wait(); }
  // Only the first call counts.
  void Done() { done_.Fire(); }
  bool IsDone() const { return done_.Fired(); }
  asio::awaitable<void> WaitDone() { return done_.Wait(); }

 private:
  OneShot start_;
  OneShot done_;
};

}  // namespace kyr::engine::control
