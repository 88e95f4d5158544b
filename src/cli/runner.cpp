#include "cli/runner.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace kyr::cli {
namespace {

// One I/O thread per CPU this process may run on. More threads than CPUs only hand every
// request from one thread to the next (a wake-up and a context switch each time): pinned to one
// CPU, a second thread cost the agent a third more CPU per request in the publish benchmark.
std::size_t defaultIoThreads() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Runner::Runner() : Runner(defaultIoThreads(), 2) {}

Runner::Runner(std::size_t io_threads, std::size_t blocking_threads)
    : work_(asio::make_work_guard(ioc_)), blocking_(std::max<std::size_t>(1, blocking_threads)) {
  for (std::size_t i = 0; i < std::max<std::size_t>(1, io_threads); ++i) threads_.emplace_back([this] { ioc_.run(); });
}

Runner::~Runner() { Stop(); }

void Runner::Spawn(asio::awaitable<void> task) {
  auto slot = std::make_shared<Task>(asio::make_strand(ioc_));
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    tasks_.push_back(slot);
    ++running_;
  }
  asio::co_spawn(slot->strand, std::move(task),
                 asio::bind_cancellation_slot(slot->cancel.slot(), [this](std::exception_ptr) { taskEnded(); }));
}

void Runner::taskEnded() {
  std::lock_guard lock(mu_);
  --running_;
  changed_.notify_all();
}

void Runner::Stop(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    tasks = tasks_;
  }
  for (const auto& task : tasks) {
    asio::post(task->strand, [task] { task->cancel.emit(asio::cancellation_type::all); });
  }
  {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, grace, [this] { return running_ == 0; });
  }
  // What the tasks left behind (the engine's own connections) does not get to finish.
  work_.reset();
  ioc_.stop();
  for (auto& thread : threads_) thread.join();
  blocking_.join();
}

}  // namespace kyr::cli
