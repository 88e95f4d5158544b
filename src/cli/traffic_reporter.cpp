#include "cli/traffic_reporter.h"

#include "cli/printer.h"
#include "common/blocking_call.h"
#include "common/duration.h"

namespace kyr::cli {

TrafficReporter::TrafficReporter(Deps deps) : deps_(std::move(deps)) {
  last_attempt_ = last_success_ = deps_.now();
}

void TrafficReporter::fatal(const char* line) {
  PrintfError(deps_.writer, "%s", line);
  deps_.exit(1);
}

bool TrafficReporter::Tick() {
  const usage::TrafficTotals counted = deps_.statistics->GetStatistics();
  const std::int64_t total = counted.in + counted.out;
  // Kept as it has always been: little traffic is held back only once the console has not
  // been asked for longer than the quiet period.
  if (total < kSmallTraffic && deps_.now() - last_attempt_ > kQuietPeriod) return true;

  last_attempt_ = deps_.now();
  auto balance = deps_.post(console::AgentStatistics{.TotalTrafficIn = counted.in, .TotalTrafficOut = counted.out});
  if (balance) {
    const auto answered = deps_.now();
    if (balance->ValidTill.ToSys() < answered) {
      fatal("Plan expired");
      return false;
    }
    // Only what was reported comes off: traffic counted while the report was on its way
    // belongs to the next one.
    deps_.statistics->Deduct(counted);
    deps_.statistics->UpdateLimit(balance->DataBalance + balance->ExtraDataBalance);
    failures_ = 0;
    last_success_ = answered;
    return true;
  }

  ++failures_;
  if (failures_ > kFailuresTolerated && (total < kLargeTraffic || deps_.now() - last_success_ > kQuietPeriod)) {
    PrintfError(deps_.writer, "unable to reach server about %s , terminating the process",
                common::FormatDuration(kQuietPeriod).c_str());
    deps_.exit(1);
    return false;
  }
  if (failures_ % kFailuresPerMessage == 0) {
    PrintfError(deps_.writer, "failed to send statistics data, error:%s", balance.error().Text().c_str());
  }
  return true;
}

asio::awaitable<void> RunTicker(std::shared_ptr<TickChannel> ticks, std::chrono::nanoseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += interval;
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(kUseTuple);
    if (ec) co_return;
    (void)ticks->try_send(boost::system::error_code{});
  }
}

asio::awaitable<void> HandleTicks(std::shared_ptr<TickChannel> ticks, std::shared_ptr<TrafficReporter> reporter,
                                  asio::thread_pool& pool) {
  for (;;) {
    auto [ec] = co_await ticks->async_receive(kUseTuple);
    if (ec) co_return;
    // Named, not a temporary of the co_await expression: GCC 12 would destroy it twice.
    auto tick = [reporter] { return reporter->Tick(); };
    const bool go_on = co_await RunBlocking(pool, std::move(tick));
    if (!go_on) co_return;
  }
}

asio::awaitable<void> sendStatistics(std::shared_ptr<TrafficReporter> reporter, asio::thread_pool& pool,
                                     std::chrono::nanoseconds interval) {
  using namespace asio::experimental::awaitable_operators;
  auto ticks = std::make_shared<TickChannel>(co_await asio::this_coro::executor, 1);
  co_await (RunTicker(ticks, interval) || HandleTicks(ticks, reporter, pool));
}

}  // namespace kyr::cli
