#include "engine/mux/recv_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>

namespace kyr::engine::mux {
namespace {

// Fills the next `data.size()` bytes the way the session's read loop does.
void put(RecvBuffer& b, std::string_view data, std::size_t limit) {
  b.Reserve(data.size(), limit);
  std::size_t at = 0;
  for (auto region : b.Free(data.size())) {
    std::memcpy(region.data(), data.data() + at, region.size());
    at += region.size();
  }
  ASSERT_EQ(at, data.size());
  b.Commit(data.size());
}

std::string take(RecvBuffer& b, std::size_t n) {
  std::string out(n, '\0');
  out.resize(b.Take(std::as_writable_bytes(std::span(out))));
  return out;
}

std::string text(std::size_t n, char first) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 23);
  return s;
}

// A reader that lags behind makes the data wrap around the end of the ring; a frame that
// does not fit then grows the ring while it is wrapped. The bytes must come out in order.
TEST(RecvBuffer, KeepsOrderAcrossWrapAndGrowth) {
  constexpr std::size_t kLimit = 64 * 1024;
  RecvBuffer b;
  std::string expected;
  std::string got;
  struct Step {
    std::size_t put;   // bytes arriving
    std::size_t take;  // then bytes read
  };
  const Step kSteps[] = {
      {10000, 6000},  // first allocation (16 KiB)
      {5000, 0},      // fits at the end
      {4000, 4000},   // wraps around the end
      {20000, 5000},  // does not fit: grows while wrapped
      {30000, 0},     // grows again, up to the limit
      {0, 100000},    // everything out
      {1, 1},
  };
  char first = 'a';
  for (const auto& step : kSteps) {
    std::string data = text(step.put, first++);
    put(b, data, kLimit);
    expected += data;
    got += take(b, step.take);
    EXPECT_LE(b.capacity(), kLimit);
  }
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

TEST(RecvBuffer, DropForgetsUnreadBytesAndSmallStreamsStaySmall) {
  RecvBuffer b;
  put(b, "hello", 256 * 1024);
  EXPECT_EQ(b.capacity(), 16u * 1024);
  b.Drop();
  EXPECT_TRUE(b.empty());
  put(b, "world", 256 * 1024);
  EXPECT_EQ(take(b, 100), "world");
}

}  // namespace
}  // namespace kyr::engine::mux
