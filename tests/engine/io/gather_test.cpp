// Gather writes and non-blocking reads and writes, on TCP (one system call each) and through
// the fallbacks of other streams (the in-memory pair).
#include <gtest/gtest.h>

#include "engine/io/errors.h"
#include "conn_fixture.h"

namespace kyr::engine::test {
namespace {

using kyr::test::RunCoroutine;

class GatherTest : public ::testing::TestWithParam<std::string> {
 protected:
  asio::io_context ioc_;
};

std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 13);
  return s;
}

// Pieces of every kind of size, empty ones among them, and more pieces than one system call or
// one joining chunk takes: the peer must see exactly their concatenation.
TEST_P(GatherTest, WriteGatherSendsThePiecesInOrder) {
  auto [a, b] = MakePair(ioc_, GetParam());
  RunCoroutine(ioc_, [](ConnPtr a, ConnPtr b) -> asio::awaitable<void> {
    std::vector<std::string> parts = {pattern(12, 'a'), "", pattern(70000, 'b'), pattern(1, 'c')};
    for (int i = 0; i < 200; ++i) parts.push_back(pattern(100 + i, static_cast<char>(i)));
    parts.push_back(pattern(300000, 'z'));
    std::vector<std::span<const std::byte>> pieces;
    std::string expected;
    for (const auto& p : parts) {
      pieces.push_back(Bytes(p));
      expected += p;
    }
    auto writer = [](ConnPtr a, std::vector<std::span<const std::byte>> pieces, std::size_t total) -> asio::awaitable<void> {
      auto n = co_await a->WriteGather(pieces);
      EXPECT_EQ(n.value_or(0), total);
      (void)a->Close();
    };
    asio::co_spawn(co_await asio::this_coro::executor, writer(a, pieces, expected.size()), asio::detached);
    std::string got = co_await ReadAll(*b);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    // A gather write on a closed connection fails like a write.
    auto late = co_await a->WriteGather(pieces);
    EXPECT_FALSE(late);
  }(a, b));
}

INSTANTIATE_TEST_SUITE_P(Kinds, GatherTest, ::testing::Values("tcp", "pipe"),
                         [](const auto& info) { return info.param; });

TEST(TcpConnReadAvailable, ReadsWhatHasArrivedIntoThePiecesWithoutWaiting) {
  asio::io_context ioc;
  auto [a, b] = MakeTcpPair(ioc);
  RunCoroutine(ioc, [](ConnPtr a, ConnPtr b) -> asio::awaitable<void> {
    std::array<std::byte, 4> first;
    std::array<std::byte, 16> second;
    std::array<std::span<std::byte>, 2> pieces{first, second};
    auto none = b->ReadAvailable(pieces);
    CO_ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);  // nothing sent yet: no wait

    CO_ASSERT_TRUE(co_await a->Write(Bytes("0123456789")));
    Result<std::size_t> got = 0;
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 200 && got && *got == 0; ++i) {
      got = b->ReadAvailable(pieces);
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(kUseTuple);
    }
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, 10u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.data()), 4), "0123");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(second.data()), 6), "456789");

    (void)a->Close();
    Result<std::size_t> end = 0;
    for (int i = 0; i < 200 && end && *end == 0; ++i) {
      end = b->ReadAvailable(pieces);
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(kUseTuple);
    }
    CO_ASSERT_FALSE(end);
    EXPECT_TRUE(IsEndOfStream(end.error()));
    (void)b->Close();
    auto closed = b->ReadAvailable(pieces);
    CO_ASSERT_FALSE(closed);
    EXPECT_TRUE(IsClosedConn(closed.error()));
  }(a, b));
}

// With the peer not reading, the socket takes only so much: WriteAvailable gives what went,
// never waits, and the peer then receives exactly the bytes reported, in order.
TEST(TcpConnWriteAvailable, WritesWhatTheSocketTakesWithoutWaiting) {
  asio::io_context ioc;
  auto [a, b] = MakeTcpPair(ioc);
  auto& sock = std::static_pointer_cast<TcpConn>(a)->Socket();
  sock.set_option(asio::socket_base::send_buffer_size(8192));
  std::static_pointer_cast<TcpConn>(b)->Socket().set_option(asio::socket_base::receive_buffer_size(8192));
  RunCoroutine(ioc, [](ConnPtr a, ConnPtr b) -> asio::awaitable<void> {
    EXPECT_TRUE(a->WritesWithoutWaiting());
    std::string head = pattern(10, 'h'), body = pattern(4 << 20, 'b');
    std::array<std::span<const std::byte>, 3> pieces{Bytes(head), std::span<const std::byte>{}, Bytes(body)};
    std::size_t sent = 0;
    // Until the socket is full; each call returns at once.
    for (int i = 0; i < 1000; ++i) {
      auto n = a->WriteAvailable(i == 0 ? std::span(pieces) : std::span(pieces).last(1));
      CO_ASSERT_TRUE(n);
      if (*n == 0) break;
      sent += *n;
      if (i == 0) {
        CO_ASSERT_TRUE(*n > head.size());
        pieces[2] = pieces[2].subspan(*n - head.size());
      } else {
        pieces[2] = pieces[2].subspan(*n);
      }
    }
    EXPECT_GT(sent, head.size());
    EXPECT_LT(sent, head.size() + body.size());
    (void)a->Close();
    auto closed = a->WriteAvailable(pieces);
    CO_ASSERT_FALSE(closed);
    EXPECT_TRUE(IsClosedConn(closed.error()));
    std::string got = co_await ReadAll(*b);
    EXPECT_EQ(got.size(), sent);
    EXPECT_TRUE(got == (head + body).substr(0, sent));
  }(a, b));
}

TEST(StreamReadAvailable, StreamsThatCannotTellGiveNothing) {
  asio::io_context ioc;
  auto [a, b] = MakePair(ioc, "pipe");
  RunCoroutine(ioc, [](ConnPtr a, ConnPtr b) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await a->Write(Bytes("x")));
    std::array<std::byte, 4> buf;
    std::array<std::span<std::byte>, 1> pieces{buf};
    EXPECT_EQ(b->ReadAvailable(pieces).value_or(99), 0u);
    EXPECT_EQ((co_await b->Read(buf)).value_or(0), 1u);  // still there for Read
    // Nor can they write without waiting: nothing goes, and Write still works after.
    EXPECT_FALSE(a->WritesWithoutWaiting());
    std::array<std::span<const std::byte>, 1> out{Bytes("y")};
    EXPECT_EQ(a->WriteAvailable(out).value_or(99), 0u);
    CO_ASSERT_TRUE(co_await a->Write(Bytes("z")));
    EXPECT_EQ((co_await b->Read(buf)).value_or(0), 1u);
    EXPECT_EQ(static_cast<char>(buf[0]), 'z');
  }(a, b));
}

}  // namespace
}  // namespace kyr::engine::test
