// Calls a function every interval on a thread of its own until destroyed: the scenario file is
// read there, off the I/O threads, by the watchers of the switches it holds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kyr::devserver {

class PollingThread {
 public:
  PollingThread(std::chrono::milliseconds interval, std::function<void()> poll)
      : thread_([this, interval, poll = std::move(poll)] {
          std::unique_lock lock(mu_);
          while (!cv_.wait_for(lock, interval, [this] { return stop_; })) {
            lock.unlock();
            poll();
            lock.lock();
          }
        }) {}
  ~PollingThread() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  PollingThread(const PollingThread&) = delete;
  PollingThread& operator=(const PollingThread&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace kyr::devserver
