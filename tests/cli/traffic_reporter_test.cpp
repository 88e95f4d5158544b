/*
 * Drives TrafficReporter on a fake clock with a scripted console, so that a quarter hour of failed
 * reports passes at once. The tests other than the last build a ReporterFixture, put traffic into
 * its statistics, move the clock and run Tick(), then check its result with the recorded reports,
 * exits and error text. The last test runs HandleTicks on real threads and uses two promises to
 * hold a report in flight while more ticks are offered to the channel.
 */
#include "cli/traffic_reporter.h"

#include <gtest/gtest.h>

#include <future>
#include <sstream>

namespace kyr::cli {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kMiB = std::int64_t{1} << 20;
const auto kStart = std::chrono::system_clock::time_point(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1});

// A reporter on a fake clock whose console answers from `answers` (or fails when empty).
struct ReporterFixture {
  std::chrono::system_clock::time_point now = kStart;
  std::vector<console::AgentStatistics> reports;
  std::optional<console::Balance> balance;  // the console is down while empty
  std::function<void()> during_post;        // traffic that arrives while a report is in flight
  std::vector<int> exits;
  int exhausted = 0;
  usage::Statistics statistics{[this] { ++exhausted; }};
  std::ostringstream err;
  // Built last, because members are initialised in declaration order and the reporter takes
  // pointers to statistics and err. The callbacks capture this, so a fixture must stay where it
  // was built and must not be copied or moved.
  TrafficReporter reporter{TrafficReporter::Deps{
      .statistics = &statistics,
      .post = [this](const console::AgentStatistics& report) -> Result<console::Balance> {
        // Stored before the outcome is chosen, so reports counts failed attempts too. Traffic
        // added by during_post comes later and cannot be part of the stored report.
        reports.push_back(report);
        if (during_post) during_post();
        if (!balance) return Fail("dial tcp: connection refused");
        return *balance;
      },
      .now = [this] { return now; },
      .writer = &err,
      .exit = [this](int status) { exits.push_back(status); },
  }};

  // A limit of 1 TiB, far above what the tests add, so exhausted can only rise after an answered
  // balance has replaced it.
  ReporterFixture() { statistics.UpdateLimit(std::int64_t{1} << 40); }
  console::Balance validBalance(std::int64_t data, std::int64_t extra = 0) {
    console::Balance b;
    // Counted from the fake clock at the time of the call; 24 hours keep the balance valid through
    // the ticks that follow.
    b.ValidTill = common::Time::FromSys(now + 24h);
    b.DataBalance = data;
    b.ExtraDataBalance = extra;
    return b;
  }
  // Advances the clock by one interval and runs the tick.
  bool tick() {
    // The clock moves before the tick, so the nth tick runs n intervals after kStart. Twenty
    // intervals make 15 minutes, which puts one at 45 seconds.
    now += TrafficReporter::kInterval;
    return reporter.Tick();
  }
};

TEST(TrafficReporter, SuccessTakesOffOnlyWhatWasReportedAndRenewsTheAllowance) {
  ReporterFixture f;
  f.statistics.AddTrafficIn(3000);
  f.statistics.AddTrafficOut(5000);
  f.balance = f.validBalance(10000, 500);
  f.during_post = [&] { f.statistics.AddTrafficOut(700); };
  EXPECT_TRUE(f.tick());
  ASSERT_EQ(f.reports.size(), 1u);
  EXPECT_EQ(f.reports[0].TotalTrafficIn, 3000);
  EXPECT_EQ(f.reports[0].TotalTrafficOut, 5000);
  // The 700 bytes counted while the report was on its way stay for the next report.
  EXPECT_EQ(f.statistics.GetStatistics(), (usage::TrafficTotals{0, 700}));

  // The new allowance is the answered balance: 10500 - 700 more bytes reach it.
  f.during_post = nullptr;
  // 700 + 9799 = 10499, one byte short of the allowance. The next byte makes 10500, so the
  // callback fires on reaching the limit, not on passing it.
  f.statistics.AddTrafficIn(9799);
  EXPECT_EQ(f.exhausted, 0);
  f.statistics.AddTrafficIn(1);
  EXPECT_EQ(f.exhausted, 1);
  EXPECT_TRUE(f.exits.empty());
  EXPECT_EQ(f.err.str(), "");
}

TEST(TrafficReporter, ExpiredBalanceInTheAnswerEndsTheProcess) {
  ReporterFixture f;
  f.statistics.AddTrafficIn(10);
  f.balance = f.validBalance(1000);
  f.balance->ValidTill = common::Time::FromSys(kStart);  // before the tick's time
  EXPECT_FALSE(f.tick());
  EXPECT_EQ(f.exits, std::vector<int>{1});
  EXPECT_EQ(f.err.str(), "Plan expired\n");
  // Nothing was taken off: the process is ending.
  EXPECT_EQ(f.statistics.GetStatistics(), (usage::TrafficTotals{10, 0}));
}

TEST(TrafficReporter, ConsoleDownWithLittleTrafficEndsAtTheSixthFailure) {
  ReporterFixture f;
  // One MiB below the amount with which the next test goes on. The sixth failure comes 6 x 45 s =
  // 4m30s after the start, so here the number of failures ends the process, and the 15m0s in the
  // message is not the time that has passed.
  f.statistics.AddTrafficIn(49 * kMiB);
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(f.tick()) << "failure " << i;
  EXPECT_TRUE(f.exits.empty());
  EXPECT_FALSE(f.tick());
  EXPECT_EQ(f.exits, std::vector<int>{1});
  EXPECT_EQ(f.err.str(), "unable to reach server about 15m0s , terminating the process\n");
  EXPECT_EQ(f.reports.size(), 6u);
}

TEST(TrafficReporter, ConsoleDownWithMuchTrafficGoesOnForAQuarterHourAndSaysSoAtTheTwentiethFailure) {
  ReporterFixture f;
  f.statistics.AddTrafficIn(50 * kMiB);
  // Twenty failures take exactly 15 minutes since the start, which is not yet more than that.
  for (int i = 1; i <= 20; ++i) ASSERT_TRUE(f.tick()) << "failure " << i;
  EXPECT_EQ(f.err.str(), "failed to send statistics data, error:dial tcp: connection refused\n");
  // The 21st failure comes 15m45s after the start, the first one beyond the quarter hour. Traffic
  // of exactly 50 MiB already counts as much.
  EXPECT_FALSE(f.tick());
  EXPECT_EQ(f.exits, std::vector<int>{1});
  EXPECT_EQ(f.err.str(),
            "failed to send statistics data, error:dial tcp: connection refused\n"
            "unable to reach server about 15m0s , terminating the process\n");
}

TEST(TrafficReporter, ASuccessResetsTheFailureCount) {
  ReporterFixture f;
  f.statistics.AddTrafficIn(100);
  // Five failures are one short of the end. Without a reset by the success, the first failure
  // after it would be the sixth and end the process.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(f.tick());
  f.balance = f.validBalance(1 << 30);
  ASSERT_TRUE(f.tick());
  f.balance.reset();
  // The success took the 100 bytes off, so these reports carry no traffic; their failures count
  // all the same.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(f.tick());
  EXPECT_TRUE(f.exits.empty());
  EXPECT_FALSE(f.tick());
}

TEST(TrafficReporter, LittleTrafficWaitsOnlyWhenTheLastAttemptIsOverAQuarterHourOld) {
  struct Case {
    const char* name;
    std::int64_t traffic;
    std::chrono::seconds since_attempt;
    bool reported;
  };
  for (const Case& c : std::vector<Case>{
           {"small, recent attempt", 2 * kMiB - 1, 45s, true},
           {"small, exactly a quarter hour", 2 * kMiB - 1, 15min, true},
           {"small, over a quarter hour", 2 * kMiB - 1, 15min + 1s, false},
           {"two MiB, over a quarter hour", 2 * kMiB, 16min, true},
       }) {
    ReporterFixture f;
    f.balance = f.validBalance(1 << 30);
    f.statistics.AddTrafficIn(c.traffic);
    // Moves the clock directly rather than through tick(), so that exactly since_attempt has
    // passed. Nothing has been posted yet, so the age of the last attempt runs from the reporter's
    // creation.
    f.now += c.since_attempt;
    EXPECT_TRUE(f.reporter.Tick()) << c.name;
    EXPECT_EQ(f.reports.size(), c.reported ? 1u : 0u) << c.name;
  }
}

// The tick loop: a report in flight holds back at most one more tick; the rest are dropped.
TEST(TrafficReporterLoop, TicksDueDuringAReportQueueAtMostOne) {
  asio::io_context ioc;
  // Keeps run() from returning early. The completion handler of the loop releases it, and only
  // then can io.join() finish.
  auto work = std::make_optional(asio::make_work_guard(ioc));
  asio::thread_pool pool(1);
  auto ticks = std::make_shared<TickChannel>(ioc.get_executor(), 1);
  std::promise<void> in_flight;
  std::promise<void> release;
  auto released = release.get_future().share();
  int posts = 0;
  // Starts as true so that the last check also fails if no second post happens.
  bool queued_behind_second = true;
  usage::Statistics statistics([] {});
  statistics.UpdateLimit(std::int64_t{1} << 40);
  // The clock stands still, so the last attempt never gets old and each tick posts even without
  // traffic. Two failures are too few to call exit.
  auto reporter = std::make_shared<TrafficReporter>(TrafficReporter::Deps{
      .statistics = &statistics,
      .post = [&](const console::AgentStatistics&) -> Result<console::Balance> {
        if (++posts == 1) {
          in_flight.set_value();
          released.wait();
        } else {
          queued_behind_second = ticks->ready();
          ticks->close();  // ends the loop once this tick is done
        }
        return Fail("down");
      },
      .now = [] { return kStart; },
      .writer = nullptr,
      .exit = [](int) { ADD_FAILURE() << "no exit expected"; },
  });
  bool ended = false;
  asio::co_spawn(ioc, HandleTicks(ticks, reporter, pool), [&](std::exception_ptr) {
    ended = true;
    work.reset();
  });
  std::thread io([&] { ioc.run(); });

  ASSERT_TRUE(ticks->try_send(boost::system::error_code{}));
  // Once the first post is running, its tick has left the channel. The single slot is then free:
  // the next send fills it and the two after that are refused.
  in_flight.get_future().wait();
  EXPECT_TRUE(ticks->try_send(boost::system::error_code{}));
  EXPECT_FALSE(ticks->try_send(boost::system::error_code{}));
  EXPECT_FALSE(ticks->try_send(boost::system::error_code{}));
  release.set_value();
  io.join();
  pool.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(posts, 2);
  EXPECT_FALSE(queued_behind_second);
}

}  // namespace
}  // namespace kyr::cli
