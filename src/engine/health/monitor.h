// Watches a proxy's local service with periodic probes and tells the proxy when the service
// becomes healthy or starts failing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/asio.h"
#include "engine/log/logger.h"

namespace kyr::engine::health {

struct MonitorSettings {
  std::string check_type;  // "tcp" or "http"
  std::chrono::milliseconds interval{10000};  // from the end of one check to the start of the next
  std::chrono::milliseconds timeout{3000};    // allowed for one check
  std::uint64_t max_failed_times = 1;
  std::string addr;  // target of a TCP check
  std::string url;   // target of an HTTP check
};

// Settings from a proxy's check configuration, whose times are whole seconds. An interval
// below one second means 10 seconds, a time-out below one second 3 seconds and a maximum
// below 1 means 1. `second` is the length of one configured second (shortened by tests).
MonitorSettings MonitorSettingsFromConf(std::string check_type, int interval_s, int timeout_s, int max_failed,
                                        std::string addr, std::string url,
                                        std::chrono::milliseconds second = std::chrono::seconds(1));

class Monitor : public std::enable_shared_from_this<Monitor> {
 public:
  using Callback = std::function<void()>;

  // A monitor in the not-OK state. Either callback may be empty. They run in the monitor's own
  // task and must return quickly.
  static std::shared_ptr<Monitor> Make(asio::any_io_executor ex, std::shared_ptr<log::Logger> logger,
                                       MonitorSettings settings, Callback status_normal, Callback status_failed);

  // Starts the check loop; call once.
  void Start();
  // Ends the loop: a check that is running finishes but reports nothing, and no later check
  // starts. Safe from any thread, any number of times.
  void Stop();

  const MonitorSettings& Settings() const { return settings_; }

 private:
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  Monitor(asio::any_io_executor ex, std::shared_ptr<log::Logger> logger, MonitorSettings settings,
          Callback status_normal, Callback status_failed);
  static asio::awaitable<void> checkLoop(std::shared_ptr<Monitor> self);
  void report(const Result<void>& result);

  const asio::any_io_executor ex_;
  const std::shared_ptr<log::Logger> xl_;
  const MonitorSettings settings_;
  const Callback status_normal_;
  const Callback status_failed_;
  std::atomic<bool> stopped_{false};
  Signal stop_signal_;  // closed by Stop; wakes the loop from its pause
  // Touched only by the check loop.
  std::uint64_t failed_times_ = 0;  // never reset: failures in the monitor's whole life count
  bool status_ok_ = false;
};

}  // namespace kyr::engine::health
