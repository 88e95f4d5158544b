/*
 * Sends requests through the rate-limiting middleware to a counting handler and checks which are
 * admitted and what a refusal carries. The limiter reads a steady clock and the middleware a wall
 * clock, both plain variables captured by reference, so the case moves time without sleeping. The
 * steady clock decides admission, while the wall clock is the base for the times in the headers. A
 * second case checks that a failed address lookup is printed and still lets the other address
 * through.
 */
#include "endpoint/middleware/rate_limiter.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/time_format.h"
#include "support/http_server_fixture.h"

namespace kyr::endpoint::middleware {
namespace {

using namespace std::chrono_literals;

using RateLimiterTest = http::ServerFixture;

TEST_F(RateLimiterTest, Answers429UntilTheOldestRequestLeaves) {
  auto steady = usage::SlidingWindow::Clock::time_point(100h);
  usage::RequestLimiter limiter(3, [&] { return steady; });
  // 2026-12-15 10:03:05 UTC
  auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(1797328985));
  int served = 0;
  auto handler = MiddlewareRateLimiter(
      http::HandlerFunc([&](http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> {
        ++served;
        co_await http::WriteResponse(w, "ok");
      }),
      limiter, AgentAddresses{"203.0.113.7", "192.168.1.20"}, [&] { return wall; });
  auto client = Connect(handler);
  auto get = [&]() -> asio::awaitable<test::HttpTestResponse> {
    EXPECT_TRUE(co_await client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    co_return *(co_await client.Receive());
  };
  Run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ((co_await get()).status, 200u);
      steady += 10s;
    }
    // The loop leaves the clock at 30 s, with requests made at 0, 10 and 20 s. The oldest leaves
    // at 60 s, which is 15 s from here, so the wall time 10:03:05 gives 10:03:20 in the headers.
    steady += 15s;  // 45 s after the first request
    auto refused = co_await get();
    EXPECT_EQ(refused.status, 429u);
    EXPECT_EQ(refused.body, "Too Many Requests\n");
    EXPECT_EQ(refused.Field("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(refused.Field("X-RateLimit-Limit"), "3");
    EXPECT_EQ(refused.Field("Retry-After"), "Tue, 15 Dec 2026 10:03:20 UTC");
    EXPECT_EQ(refused.Field("X-RateLimit-Reset"), "Tue, 15 Dec 2026 10:03:20 UTC");
    EXPECT_EQ(refused.Field("Retry-After-Local-Time"), common::FormatRfc1123Local(wall + 15s));
    EXPECT_EQ(refused.Field("keloway-agent-wan-ip"), "203.0.113.7");
    EXPECT_EQ(refused.Field("keloway-agent-lan-ip"), "192.168.1.20");
    steady += 15s;  // the first request has left the window
    EXPECT_EQ((co_await get()).status, 200u);
  }());
  // Three requests at the start and one after the wait; the refused one must not reach the
  // handler.
  EXPECT_EQ(served, 4);
}

TEST(AgentAddressesTest, FailedLookupPrintsAndLeavesTheAddressEmpty) {
  testing::internal::CaptureStdout();
  auto addresses = LookupAgentAddresses([]() -> Result<std::string> { return Fail("no route"); },
                                        []() -> Result<std::string> { return "10.0.0.2"; });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error on getting client outbound wan ip, no route\n");
  EXPECT_EQ(addresses.wan, "");
  EXPECT_EQ(addresses.lan, "10.0.0.2");
}

}  // namespace
}  // namespace kyr::endpoint::middleware
