#include "engine/mux/recv_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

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

// Bytes a reader took and could not keep go back in front of the unread ones, wherever the
// ring's head is and whether or not the ring must grow for them.
TEST(RecvBuffer, PutBackComesOutFirst) {
  enum Kind { kPut, kTake, kHold, kPutBack };  // kHold takes bytes that kPutBack returns
  struct Op {
    Kind kind;
    std::size_t n = 0;
  };
  struct Case {
    const char* name;
    std::vector<Op> ops;
  };
  const Case cases[] = {
      {"all of them, into the emptied ring", {{kPut, 3000}, {kHold, 3000}, {kPutBack}}},
      {"head in the middle", {{kPut, 9000}, {kTake, 2000}, {kHold, 3000}, {kPut, 500}, {kPutBack}}},
      {"wraps to the end", {{kPut, 10000}, {kTake, 9000}, {kPut, 7000}, {kHold, 7700}, {kPutBack}, {kPut, 100}}},
      {"ring filled meanwhile: grows", {{kPut, 10000}, {kTake, 5000}, {kHold, 5000}, {kPut, 16000}, {kPutBack}}},
  };
  constexpr std::size_t kLimit = 64 * 1024;
  const std::string data = text(40000, 'a');
  for (const auto& c : cases) {
    RecvBuffer b;
    std::size_t sent = 0;
    std::string got;
    std::string held;
    for (const auto& op : c.ops) {
      switch (op.kind) {
        case kPut:
          put(b, std::string_view(data).substr(sent, op.n), kLimit);
          sent += op.n;
          break;
        case kTake:
          got += take(b, op.n);
          break;
        case kHold:
          held = take(b, op.n);
          ASSERT_EQ(held.size(), op.n) << c.name;
          break;
        case kPutBack:
          b.PutBack(std::as_bytes(std::span(held)), kLimit);
          break;
      }
      EXPECT_LE(b.capacity(), kLimit) << c.name;
    }
    got += take(b, data.size());
    EXPECT_TRUE(b.empty()) << c.name;
    EXPECT_TRUE(got == data.substr(0, sent)) << c.name;
  }
}

}  // namespace
}  // namespace kyr::engine::mux
