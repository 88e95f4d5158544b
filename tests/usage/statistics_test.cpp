/*
 * Checks when byte counting reports that the allowance is used up, and what happens then. Most
 * cases pass a callback and note when it fires; the death test leaves it out and expects the
 * process itself to end.
 */
#include "usage/statistics.h"

#include <gtest/gtest.h>

namespace kyr::usage {
namespace {

struct CountCase {
  const char* name;
  std::int64_t limit;  // < 0: never set
  std::vector<std::pair<char, std::int64_t>> adds;  // 'i' inbound, 'o' outbound
  int exhausted_after;  // index of the add that reaches the allowance, -1 for none
};

class StatisticsCountTest : public ::testing::TestWithParam<CountCase> {};

TEST_P(StatisticsCountTest, StopsAtTheAllowance) {
  int calls = 0, at = -1, index = 0;
  Statistics stats([&] {
    // Only the first call records the index, so later calls cannot hide when the allowance was
    // reached.
    if (calls++ == 0) at = index;
  });
  stats.EnableLimit();
  if (GetParam().limit >= 0) stats.UpdateLimit(GetParam().limit);
  for (auto [dir, n] : GetParam().adds) {
    dir == 'i' ? stats.AddTrafficIn(n) : stats.AddTrafficOut(n);
    // Moves on after the add, so a callback fired inside the add sees that add's own index.
    ++index;
  }
  EXPECT_EQ(at, GetParam().exhausted_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatisticsCountTest,
    ::testing::Values(CountCase{"ReachingTheLimitExactly", 1000, {{'i', 600}, {'o', 400}}, 1},
                      CountCase{"BelowTheLimit", 1000, {{'i', 600}, {'o', 399}}, -1},
                      CountCase{"AnyByteBeforeTheLimitIsSet", -1, {{'o', 1}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatisticsTest, ResetClearsTotalsAndKeepsTheLimit) {
  int exhausted = 0;
  Statistics stats([&] { ++exhausted; });
  stats.UpdateLimit(100);
  stats.AddTrafficIn(30);
  stats.AddTrafficOut(50);
  EXPECT_EQ(stats.GetStatistics(), (TrafficTotals{30, 50}));
  stats.Reset();
  EXPECT_EQ(stats.GetStatistics(), (TrafficTotals{0, 0}));
  // 99 stays under 100 only if Reset dropped the earlier 80; otherwise the total would be 179.
  stats.AddTrafficIn(99);
  EXPECT_EQ(exhausted, 0);
  stats.AddTrafficOut(1);
  EXPECT_EQ(exhausted, 1);
}

TEST(StatisticsDeathTest, DefaultEndsTheProcessWithStatusOne) {
  // Runs the block in a child process and matches the pattern against its stderr.
  EXPECT_EXIT(
      {
        Statistics stats;
        stats.UpdateLimit(10);
        stats.AddTrafficIn(10);
      },
      ::testing::ExitedWithCode(1), "^reached the allocated bandwidth, terminating the connection\n$");
}

}  // namespace
}  // namespace kyr::usage
