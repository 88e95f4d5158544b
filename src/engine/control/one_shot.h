// A signal that fires once and stays fired; any number of coroutines may wait for it, from any
// thread.
#pragma once

#include <atomic>

#include "common/asio.h"

namespace kyr::engine::control {

class OneShot {
 public:
  explicit OneShot(const asio::any_io_executor& ex) : ch_(ex, 0) {}

  // Later calls do nothing.
  void Fire() {
    if (!fired_.exchange(true)) ch_.close();
  }
  bool Fired() const { return fired_.load(); }
  // Returns once the signal has fired; a waiter cancelled before that returns early.
  asio::awaitable<void> Wait();

 private:
  std::atomic<bool> fired_{false};
  // Nothing is ever sent: closing the channel is what wakes every waiter.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

}  // namespace kyr::engine::control
