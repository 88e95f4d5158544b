/*
 * Drives the sliding window and the connection limiter through fake time, so waits can be checked
 * exactly without sleeping. A test builds a FakeClock, hands its function to the object under test
 * and then moves the clock by assigning a new time. The last test uses the process-wide limiter,
 * so it needs a process in which nothing has created it yet.
 */
#include <gtest/gtest.h>

#include "usage/connection_limiter.h"
#include "usage/sliding_window.h"

namespace kyr::usage {
namespace {

using namespace std::chrono_literals;
using Clock = SlidingWindow::Clock;

struct FakeClock {
  // Far from the clock's zero point, so subtracting a window still gives a positive time.
  Clock::time_point now = Clock::time_point(1000h);
  SlidingWindow::NowFn Fn() {
    // Captures this, so the FakeClock must stay in place and outlive the object that holds the
    // function.
    return [this] { return now; };
  }
};

TEST(SlidingWindowTest, ReportsTheExactWaitForTheOldestAdmission) {
  FakeClock clock;
  auto start = clock.now;
  SlidingWindow window(3, 60s, clock.Fn());
  for (auto at : {0s, 10s, 20s}) {
    clock.now = start + at;
    EXPECT_TRUE(window.Try().admitted);
  }
  clock.now = start + 30s;
  auto refused = window.Try();
  EXPECT_FALSE(refused.admitted);
  EXPECT_EQ(refused.remaining, 30s);
  clock.now = start + 60s;  // the first admission leaves the window
  EXPECT_TRUE(window.Try().admitted);
  // Admissions at 10s, 20s and 60s now fill the window; the oldest leaves at 70s, and 70 - 61.5
  // gives 8.5s.
  clock.now = start + 61s + 500ms;  // now the one at 10s is the oldest
  auto again = window.Try();
  EXPECT_FALSE(again.admitted);
  EXPECT_EQ(again.remaining, 8s + 500ms);
}

TEST(SlidingWindowTest, LimitOfZeroOrLessAdmitsNothing) {
  for (int limit : {0, -1}) {
    SlidingWindow window(limit);
    auto d = window.Try();
    EXPECT_FALSE(d.admitted);
    EXPECT_EQ(d.remaining, 60s);
  }
}

TEST(ConnectionLimiterTest, RateBoundRefusesWithinTheMinute) {
  FakeClock clock;
  ConnectionLimiter limiter(2, 10, clock.Fn());
  EXPECT_TRUE(limiter.Try());
  EXPECT_TRUE(limiter.Try());
  clock.now += 59s;
  EXPECT_FALSE(limiter.Try());
  clock.now += 1s;
  EXPECT_TRUE(limiter.Try());
  EXPECT_EQ(limiter.Alive(), 3);
}

TEST(ConnectionLimiterTest, AliveBoundRefusalStillUsesAnAdmission) {
  FakeClock clock;
  ConnectionLimiter limiter(2, 1, clock.Fn());
  EXPECT_TRUE(limiter.Try());
  EXPECT_FALSE(limiter.Try());  // one open already; the window recorded this attempt too
  // Frees the open slot, so the next refusal can come only from the rate bound.
  limiter.CloseConnection();
  EXPECT_FALSE(limiter.Try());  // both admissions of the minute are spent
  clock.now += 60s;
  EXPECT_TRUE(limiter.Try());
}

TEST(ConnectionLimiterTest, ClosingNeverGoesBelowZero) {
  ConnectionLimiter limiter(10, 10);
  limiter.CloseConnection();
  EXPECT_EQ(limiter.Alive(), 0);
  EXPECT_TRUE(limiter.Try());
  EXPECT_EQ(limiter.Alive(), 1);
}

TEST(ConnectionLimiterTest, ProcessLimiterAdmitsNothingUntilCreated) {
  EXPECT_FALSE(ProcessConnectionLimiter().Try());
  InitProcessConnectionLimiter(5, 5);
  EXPECT_TRUE(ProcessConnectionLimiter().Try());
}

}  // namespace
}  // namespace kyr::usage
