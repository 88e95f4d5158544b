/*
 * Checks how initFuncs turns a plan and an optional balance into limits, a byte allowance and the
 * start of the reporter, with FakeWorld recording each call. The allowance is measured from
 * outside: a helper feeds traffic to the Statistics object and watches whether the exhausted
 * callback fires. DataLimitBytes, which reads texts such as "500MB", is tested apart from the
 * world.
 */
#include "cli/init_funcs.h"

#include <gtest/gtest.h>

#include <sstream>

#include "fake_runner_world.h"

namespace kyr::cli {
namespace {

using namespace std::chrono_literals;
using test::FakeWorld;
using test::kNow;

// The allowance in force: the first byte count that ends the process.
std::int64_t allowance(usage::Statistics& statistics, int& exhausted) {
  const int before = exhausted;
  std::int64_t counted = 0;
  // Searches bit by bit from 2^40 down, keeping a step when counted + step - 1 bytes do not
  // exhaust the allowance. With a limit of 5: 3 bytes pass, so 4 is kept; 5 bytes exhaust, so 2 is
  // dropped; 4 bytes pass, so 1 is kept, giving 5.
  for (std::int64_t step = std::int64_t{1} << 40; step > 0; step /= 2) {
    statistics.Reset();
    statistics.AddTrafficIn(counted + step - 1);
    if (exhausted == before) counted += step;
    // Puts the caller's counter back, so each probe compares with the same value and the
    // measurement leaves no trace.
    exhausted = before;
  }
  statistics.Reset();
  return counted;
}

TEST(InitFuncs, UnregisteredPlanGetsItsDataLimitInBytesAndNoReporter) {
  FakeWorld world;
  std::ostringstream err;
  auto plan = test::unregisteredPlan();
  ASSERT_TRUE(initFuncs(&err, plan, nullptr, world));
  ASSERT_TRUE(world.limits.has_value());
  EXPECT_EQ(world.limits->Connection, 30);
  EXPECT_EQ(world.limits->AliveConnection, 10);
  EXPECT_EQ(world.limits->Request, 600);
  EXPECT_EQ(allowance(world.statistics, world.exhausted), 500'000'000);
  EXPECT_EQ(world.steps, std::vector<std::string>{"limiters"});
  EXPECT_EQ(err.str(), "");
}

TEST(InitFuncs, RegisteredPlanGetsItsBalanceAndTheReporter) {
  FakeWorld world;
  std::ostringstream err;
  auto answer = test::registeredPlan(kNow + 1h);
  ASSERT_TRUE(initFuncs(&err, answer.Plan, &answer.Balance, world));
  EXPECT_EQ(allowance(world.statistics, world.exhausted), (std::int64_t{3} << 30) + (std::int64_t{1} << 29));
  EXPECT_EQ(world.steps, (std::vector<std::string>{"limiters", "reporter"}));
  EXPECT_TRUE(world.exits.empty());
}

TEST(InitFuncs, ExpiredBalanceSaysSoAndStartsNoReporter) {
  FakeWorld world;
  std::ostringstream err;
  auto answer = test::registeredPlan(kNow - 1s);
  // The limiters are set before the expiry is checked, so that step is recorded even here. The
  // false result tells the caller to stop, since this Exit returns.
  EXPECT_FALSE(initFuncs(&err, answer.Plan, &answer.Balance, world));
  EXPECT_EQ(err.str(), "Plan expired\n");
  EXPECT_EQ(world.exits, std::vector<int>{1});
  EXPECT_EQ(world.steps, std::vector<std::string>{"limiters"});
}

TEST(InitFuncs, PlanNamedUnregisteredIgnoresTheBalance) {
  FakeWorld world;
  auto answer = test::registeredPlan(kNow - 24h);
  answer.Plan.Name = "unregistered";
  // The plan name decides, not the balance pointer: the balance expired a day ago and is passed
  // over. No message is due, so a null error stream is enough.
  ASSERT_TRUE(initFuncs(nullptr, answer.Plan, &answer.Balance, world));
  EXPECT_EQ(allowance(world.statistics, world.exhausted), 500'000'000);
  EXPECT_TRUE(world.exits.empty());
}

TEST(DataLimitBytes, ReadsTheUnit) {
  struct Case {
    std::string_view text;
    std::int64_t bytes;
  };
  // MB counts in powers of 1000 and KiB in powers of 1024, so "1.5KiB" is 1.5 * 1024 = 1536. A
  // unit without a number gives 0, and a value too large for 64 bits stops at INT64_MAX.
  for (const Case& c : std::vector<Case>{
           {"500MB", 500'000'000},
           {"500 mb", 500'000'000},
           {"1.5GB", 1'500'000'000},
           {"10GiB", std::int64_t{10} << 30},
           {"1.5KiB", 1536},
           {"2048", 2048},
           {"100B", 100},
           {" 7 KB ", 7000},
           {"", 0},
           {"GiB", 0},
           {"7xyz", 7},  // read as before: the number, the unknown word ignored
           {"9999999EB", INT64_MAX},
       }) {
    EXPECT_EQ(DataLimitBytes(c.text), c.bytes) << c.text;
  }
}

}  // namespace
}  // namespace kyr::cli
