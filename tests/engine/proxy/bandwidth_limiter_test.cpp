/*
 * Tests the rate limiter's arithmetic with a clock set by hand, then the stream wrapper that draws
 * on it. A recording stream shows how calls are cut to the burst, and a real echo over a stream
 * pair measures the time taken when both directions use one limiter.
 */
#include "engine/proxy/bandwidth_limiter.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/io/reader_writer.h"
#include "engine/proxy/limited_stream.h"
#include "proxy_test_fixture.h"
#include "support/conn_echo.h"
#include "support/stream_pair.h"

namespace kyr::engine::proxy::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

TEST(BandwidthLimiter, TokenBucketMath) {
  steady_clock::time_point now{};
  BandwidthLimiter limiter(1000, 1000, [&] { return now; });
  // Reserve does not wait; it takes the tokens and returns how long the caller should. The test
  // can therefore move the clock itself between calls.
  auto wait = [&](std::int64_t n) {
    auto w = limiter.Reserve(n);
    EXPECT_TRUE(w.has_value());
    return std::chrono::duration<double>(w.value_or(0ns)).count();
  };
  EXPECT_DOUBLE_EQ(wait(1000), 0);        // starts full
  EXPECT_NEAR(wait(500), 0.5, 1e-6);      // 500 in debt
  now += 250ms;                           // 250 refilled
  EXPECT_NEAR(wait(250), 0.5, 1e-6);      // queued behind the earlier debt
  now += 10s;                             // refills no further than the burst
  EXPECT_DOUBLE_EQ(wait(1000), 0);
  EXPECT_NEAR(wait(1), 0.001, 1e-6);

  // More than the burst can never be in the bucket at once, so the request is refused instead of
  // being given a wait.
  auto too_big = limiter.Reserve(1001);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().Text(), "rate: Wait(n=1001) exceeds limiter's burst 1000");
}

// Records the sizes the limited stream asks of the stream underneath.
class RecordingStream final : public Stream {
 public:
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    reads.push_back(buf.size());
    co_return buf.size();
  }
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override {
    writes.push_back(buf.size());
    co_return buf.size();
  }
  Result<void> Close() override { return {}; }
  std::vector<std::size_t> reads;
  std::vector<std::size_t> writes;
};

class LimitedStreamTest : public ProxyTest {};

TEST_F(LimitedStreamTest, CallsAreCutToTheBurst) {
  // A clock that leaps ahead keeps the bucket full, so nothing waits.
  auto now = std::make_shared<steady_clock::time_point>();
  // Each look at the clock moves it 10 seconds on, worth 10000 tokens, and the bucket caps that at
  // 1000.
  auto limiter = std::make_shared<BandwidthLimiter>(1000, 1000, [now] { return *now += 10s; });
  auto inner = std::make_shared<RecordingStream>();
  LimitedStream limited(inner, limiter);
  std::vector<std::byte> data(2500);
  EXPECT_EQ(Run(limited.Write(data)).value_or(0), 2500u);
  EXPECT_EQ(inner->writes, (std::vector<std::size_t>{1000, 1000, 500}));
  std::vector<std::byte> big(4096);
  // A write is repeated until all 2500 bytes are out, but a read makes one call of at most the
  // burst and returns what it got.
  EXPECT_EQ(Run(limited.Read(big)).value_or(0), 1000u);
  EXPECT_EQ(inner->reads, (std::vector<std::size_t>{1000}));
}

asio::awaitable<void> WriteThenReadBack(StreamPtr limited, std::size_t size) {
  std::vector<std::byte> data(size, std::byte{0x5a});
  auto written = co_await limited->Write(data);
  EXPECT_TRUE(written.has_value());
  std::vector<std::byte> back(size);
  auto read = co_await ReadFull(*limited, back);
  EXPECT_TRUE(read.has_value());
  EXPECT_EQ(back, data);
  (void)limited->Close();
}

// Reads and writes share one bucket: 64 KiB out and 64 KiB back at 64 KiB/s, starting with a
// full bucket, take about one second.
TEST_F(LimitedStreamTest, ReadsAndWritesShareTheRate) {
  constexpr std::int64_t kRate = 64 * 1024;
  auto limiter = std::make_shared<BandwidthLimiter>(kRate, kRate);
  auto [near_end, far_end] = kyr::test::MakeStreamPair(ioc_.get_executor());
  auto echo = Start(kyr::test::EchoUntilEnd(far_end));
  auto limited = std::make_shared<LimitedStream>(near_end, limiter);
  auto start = steady_clock::now();
  // The first 64 KiB use up the full bucket and the rest need a second of refill. With a bucket
  // for each direction both would start full, and the time would be near zero.
  Run(WriteThenReadBack(limited, kRate));
  double elapsed = std::chrono::duration<double>(steady_clock::now() - start).count();
  EXPECT_NEAR(elapsed, 1.0, 0.15);
  // The echo ends because the coroutine above closed its end of the pair.
  WaitFor(echo);
}

}  // namespace
}  // namespace kyr::engine::proxy::testing
