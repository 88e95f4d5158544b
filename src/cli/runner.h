// The asynchronous side of `start` and `publish`: one io_context run by a few threads, a pool
// for blocking calls (console requests), and the tasks spawned on them. Every task runs on a
// strand of its own until it ends or the runner stops; nothing spawned outlives the runner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/asio.h"

namespace kyr::cli {

class Runner {
 public:
  // One I/O thread per CPU the process may run on, and 2 for blocking calls.
  Runner();
  Runner(std::size_t io_threads, std::size_t blocking_threads);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  asio::any_io_executor Executor() { return ioc_.get_executor(); }
  asio::thread_pool& BlockingPool() { return blocking_; }

  // Runs `task` until it ends or the runner stops, which cancels it.
  void Spawn(asio::awaitable<void> task);

  // Blocks the calling thread (never one of the runner's) until `task` ends; gives its value.
  template <typename T>
  T RunAndWait(asio::awaitable<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    asio::co_spawn(ioc_, std::move(task), [&done](std::exception_ptr fault, T value) {
      if (fault) {
        done.set_exception(fault);
      } else {
        done.set_value(std::move(value));
      }
    });
    return result.get();
  }

  // Cancels the spawned tasks, gives them and whatever else is queued up to `grace` to end,
  // then stops the threads. Called by the destructor; later calls do nothing.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(2));

 private:
  struct Task {
    explicit Task(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal cancel;  // emitted only on `strand`
  };
  void taskEnded();

  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Task>> tasks_;
  std::size_t running_ = 0;
  bool stopped_ = false;
};

}  // namespace kyr::cli
