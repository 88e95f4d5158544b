#include <gtest/gtest.h>

#include <deque>

#include "engine/health/monitor.h"
#include "support/scripted_http_service.h"
#include "support/log_capture.h"

namespace kyr::engine::health {
namespace {

using namespace std::chrono_literals;

class MonitorTest : public ::testing::Test {
 protected:
  std::shared_ptr<Monitor> MakeMonitor(std::string type, std::string addr, std::string url, int max_failed) {
    MonitorSettings s{std::move(type), 5ms, 2s, static_cast<std::uint64_t>(max_failed), std::move(addr),
                      std::move(url)};
    monitor_ = Monitor::Make(ioc_.get_executor(), log_.Logger(), s, [this] { events_.push_back("ok"); },
                             [this] { events_.push_back("failed"); });
    return monitor_;
  }
  // Runs until the monitor's loop has ended (it holds the only other reference).
  void RunUntilLoopEnds() {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (monitor_.use_count() > 1 && std::chrono::steady_clock::now() < end) ioc_.run_one_for(20ms);
    EXPECT_EQ(monitor_.use_count(), 1) << "check loop still running";
  }

  asio::io_context ioc_;
  test::LogCapture log_;
  std::shared_ptr<Monitor> monitor_;
  std::vector<std::string> events_;
};

// The service answers with the scripted statuses in turn; the request after the last one stops
// the monitor before it is answered, so that check reports nothing.
TEST_F(MonitorTest, CallbacksFollowTheLifetimeFailureCount) {
  struct Case {
    std::vector<int> statuses;
    int max_failed;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // Failures before the first success call nothing: the status starts as not OK.
      {{500, 500, 500, 200}, 3, {"ok"}},
      // The count is never reset: two earlier failures and one after the success reach 3.
      {{500, 500, 200, 500}, 3, {"ok", "failed"}},
      {{500, 200, 500}, 3, {"ok"}},
      // Healthy again after a failure, and failing again at once since the count stays high.
      {{200, 500, 200, 500}, 1, {"ok", "failed", "ok", "failed"}},
  };
  for (const auto& c : cases) {
    events_.clear();
    auto script = std::make_shared<std::deque<int>>(c.statuses.begin(), c.statuses.end());
    test::ScriptedHttpService service(ioc_.get_executor(), [this, script](const std::string&) {
      if (script->empty()) {
        monitor_->Stop();
        return test::ScriptedHttpService::Status(200);
      }
      int status = script->front();
      script->pop_front();
      return test::ScriptedHttpService::Status(status);
    });
    MakeMonitor("http", "", service.Url("/health"), c.max_failed)->Start();
    RunUntilLoopEnds();
    EXPECT_EQ(events_, c.want) << "statuses " << ::testing::PrintToString(c.statuses);
  }
  EXPECT_FALSE(log_.Matching("[W] do one health check failed: do http health check, StatusCode is [500] not 2xx").empty());
  EXPECT_FALSE(log_.Matching("[I] health check status change to success").empty());
  EXPECT_FALSE(log_.Matching("[W] health check status change to failed").empty());
}

TEST_F(MonitorTest, RefusedTcpConnectionFailsAtOnceWithThresholdOne) {
  auto service = std::make_unique<test::ScriptedHttpService>(ioc_.get_executor(), [](const std::string&) { return ""; });
  MakeMonitor("tcp", service->Address(), "", 1)->Start();
  auto end = std::chrono::steady_clock::now() + 10s;
  while (events_.size() < 2 && std::chrono::steady_clock::now() < end) {
    ioc_.run_one_for(20ms);
    if (events_.size() == 1) service->Stop();  // the service goes away after the first success
  }
  monitor_->Stop();
  RunUntilLoopEnds();
  EXPECT_EQ(events_, (std::vector<std::string>{"ok", "failed"}));
  EXPECT_FALSE(log_.Matching("Connection refused").empty());
}

TEST_F(MonitorTest, CheckFinishingAfterStopCallsNothing) {
  test::ScriptedHttpService service(ioc_.get_executor(), [this](const std::string&) {
    monitor_->Stop();  // the check is in flight; it succeeds only after the stop
    return test::ScriptedHttpService::Status(200);
  });
  MakeMonitor("http", "", service.Url("/"), 1)->Start();
  RunUntilLoopEnds();
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(service.Accepted(), 1);
}

}  // namespace
}  // namespace kyr::engine::health
