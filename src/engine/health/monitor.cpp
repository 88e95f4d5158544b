/*
 * Runs a service probe as one coroutine and turns its results into status-change callbacks. Start
 * launches checkLoop, which probes, passes the verdict to report, then sleeps until the interval
 * ends or Stop closes the signal channel. Only the loop touches the failure count and status, so
 * they need no lock; stopped_ is atomic because Stop may come from another thread.
 */
#include "engine/health/monitor.h"

#include "engine/health/checks.h"

namespace kyr::engine::health {

MonitorSettings MonitorSettingsFromConf(std::string check_type, int interval_s, int timeout_s, int max_failed,
                                        std::string addr, std::string url, std::chrono::milliseconds second) {
  MonitorSettings s;
  s.check_type = std::move(check_type);
  // The default replaces the count before scaling: 0 gives 10 s with a one-second unit, but 10 ms
  // with a one-millisecond unit.
  s.interval = (interval_s < 1 ? 10 : interval_s) * second;
  s.timeout = (timeout_s < 1 ? 3 : timeout_s) * second;
  s.max_failed_times = static_cast<std::uint64_t>(max_failed < 1 ? 1 : max_failed);
  s.addr = std::move(addr);
  s.url = std::move(url);
  return s;
}

std::shared_ptr<Monitor> Monitor::Make(asio::any_io_executor ex, std::shared_ptr<log::Logger> logger,
                                       MonitorSettings settings, Callback status_normal, Callback status_failed) {
  if (settings.max_failed_times < 1) settings.max_failed_times = 1;
  if (!logger) logger = std::make_shared<log::Logger>();
  return std::shared_ptr<Monitor>(new Monitor(std::move(ex), std::move(logger), std::move(settings),
                                              std::move(status_normal), std::move(status_failed)));
}

Monitor::Monitor(asio::any_io_executor ex, std::shared_ptr<log::Logger> logger, MonitorSettings settings,
                 Callback status_normal, Callback status_failed)
    : ex_(std::move(ex)),
      xl_(std::move(logger)),
      settings_(std::move(settings)),
      status_normal_(std::move(status_normal)),
      status_failed_(std::move(status_failed)),
      stop_signal_(ex_, 1) {}

// The coroutine owns a reference, so the monitor outlives its callers' pointers until Stop ends
// the loop.
void Monitor::Start() { asio::co_spawn(ex_, checkLoop(shared_from_this()), asio::detached); }

void Monitor::Stop() {
  // Set before closing the channel; a loop woken first would see false and start another check.
  stopped_.store(true);
  stop_signal_.close();
}

asio::awaitable<void> Monitor::checkLoop(std::shared_ptr<Monitor> self) {
  using namespace asio::experimental::awaitable_operators;
  const MonitorSettings& s = self->settings_;
  asio::steady_timer pause(self->ex_);
  while (!self->stopped_.load()) {
    auto deadline = std::chrono::steady_clock::now() + s.timeout;
    auto check = DoCheck(s.check_type, s.addr, s.url, deadline);
    Result<void> result = co_await std::move(check);
    // A verdict that arrives after Stop belongs to nobody.
    if (self->stopped_.load()) co_return;
    self->report(result);

    pause.expires_after(s.interval);
    auto paused = pause.async_wait(kUseTuple);
    auto stopping = self->stop_signal_.async_receive(kUseTuple);
    // The first wait to finish cancels the other. Errors arrive as values, so a closed channel
    // counts as finished and ends the pause.
    co_await (std::move(paused) || std::move(stopping));
  }
}

void Monitor::report(const Result<void>& result) {
  if (!result) {
    xl_->Warnf("do one health check failed: %s", result.error());
    ++failed_times_;
    // With a maximum of 3, three failures before the first success only count, as status_ok_ is
    // still false; after a success, the fourth reports at once.
    if (status_ok_ && failed_times_ >= settings_.max_failed_times && status_failed_) {
      xl_->Warnf("health check status change to failed");
      status_ok_ = false;
      status_failed_();
    }
    return;
  }
  xl_->Tracef("do one health check success");
  // Without status_normal_ the status never becomes OK, so status_failed_ never runs either.
  if (!status_ok_ && status_normal_) {
    xl_->Infof("health check status change to success");
    status_ok_ = true;
    status_normal_();
  }
}

}  // namespace kyr::engine::health
