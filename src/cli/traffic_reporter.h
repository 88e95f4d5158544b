// The traffic reporter of a logged-in agent: every 45 seconds it sends the counted traffic to
// the console, takes the reported amounts off the counters and sets the allowance to the
// balance the console answers; it ends the process when the plan has expired or the console
// stays unreachable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>

#include "common/asio.h"
#include "common/result.h"
#include "console/agent.h"
#include "console/plan.h"
#include "usage/statistics.h"

namespace kyr::cli {

class TrafficReporter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr std::chrono::seconds kInterval{45};
  // Below this, a report may wait while the console has not been asked for a while.
  static constexpr std::int64_t kSmallTraffic = std::int64_t{2} << 20;
  // Below this, six failed reports in a row end the process; above it only a quarter of an
  // hour without a successful one does.
  static constexpr std::int64_t kLargeTraffic = std::int64_t{50} << 20;
  static constexpr std::chrono::minutes kQuietPeriod{15};
  static constexpr int kFailuresTolerated = 5;
  static constexpr int kFailuresPerMessage = 20;

  struct Deps {
    usage::Statistics* statistics = nullptr;
    // PostStatistics of the console client (blocking).
    std::function<Result<console::Balance>(const console::AgentStatistics&)> post;
    Clock now;
    std::ostream* writer = nullptr;  // messages; standard error when null
    // Ends the process with the status; does not return in the agent.
    std::function<void(int status)> exit;
  };

  // Both the last attempt and the last success count from now.
  explicit TrafficReporter(Deps deps);

  // The work of one tick; blocking (the report is a console request). False once it has ended
  // the process.
  bool Tick();

 private:
  void fatal(const char* line);

  Deps deps_;
  std::chrono::system_clock::time_point last_attempt_;
  std::chrono::system_clock::time_point last_success_;
  int failures_ = 0;
};

using TickChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Sends a tick into `ticks` every `interval`; a tick that finds one still waiting is dropped.
asio::awaitable<void> RunTicker(std::shared_ptr<TickChannel> ticks, std::chrono::nanoseconds interval);
// Handles the ticks of `ticks` one at a time on `pool` until the reporter has ended the process.
asio::awaitable<void> HandleTicks(std::shared_ptr<TickChannel> ticks, std::shared_ptr<TrafficReporter> reporter,
                                  asio::thread_pool& pool);
// The reporter's task: the ticker with a queue of one waiting tick, and the reports.
asio::awaitable<void> sendStatistics(std::shared_ptr<TrafficReporter> reporter, asio::thread_pool& pool,
                                     std::chrono::nanoseconds interval = TrafficReporter::kInterval);

}  // namespace kyr::cli
