/*
 * Runs the same behaviour checks on connected pairs of two kinds, loopback TCP and the in-memory
 * pipe, and checks address reporting on TCP alone. Each parameterized test builds its pair on the
 * fixture's io context and drives it from a coroutine. Together they cover transfer and end of
 * stream, read and write deadlines, and closing while a read is pending.
 */
#include <gtest/gtest.h>

#include <thread>

#include "engine/io/errors.h"
#include "conn_fixture.h"

namespace kyr::engine::test {
namespace {

using namespace std::chrono_literals;
using kyr::test::RunCoroutine;

// The parameter is the kind handed to MakePair. The io context is a member so that it outlives the
// connections, which are locals of the test bodies.
class ConnTest : public ::testing::TestWithParam<std::string> {
 protected:
  asio::io_context ioc_;
};

TEST_P(ConnTest, CarriesBytesBothWaysAndEndsCleanly) {
  auto [a, b] = MakePair(ioc_, GetParam());
  RunCoroutine(ioc_, [](ConnPtr a, ConnPtr b) -> asio::awaitable<void> {
    std::string big(200000, 'x');
    // A varying pattern, so that lost or reordered bytes show up, which a constant fill would
    // hide.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    // The writer must not need the reader to finish first: run them concurrently.
    auto writer = [](ConnPtr a, std::string data) -> asio::awaitable<void> {
      auto n = co_await a->Write(Bytes(data));
      EXPECT_EQ(n.value_or(0), data.size());
      EXPECT_TRUE(a->Close());
      EXPECT_TRUE(a->Close());  // idempotent
    };
    asio::co_spawn(co_await asio::this_coro::executor, writer(a, big), asio::detached);
    // Returns only once the writer has closed its end, so a is already closed in the checks below.
    // ReadAll drops the error it stopped on, hence the second read to see that it was a clean end.
    std::string got = co_await ReadAll(*b);
    EXPECT_TRUE(got == big) << got.size();
    std::array<std::byte, 4> buf;
    auto again = co_await b->Read(buf);
    CO_ASSERT_FALSE(again);
    EXPECT_TRUE(IsEndOfStream(again.error()));
    auto own = co_await a->Read(buf);
    CO_ASSERT_FALSE(own);
    EXPECT_EQ(own.error().Text(), "use of closed network connection");
    auto peer_write = co_await b->Write(Bytes("late"));
    // A write to a closed peer may still be buffered by TCP once; it never reports more.
    (void)peer_write;
  }(a, b));
}

TEST_P(ConnTest, ReadDeadlineFailsPendingReadAndCanBeLifted) {
  auto [a, b] = MakePair(ioc_, GetParam());
  RunCoroutine(ioc_, [](ConnPtr a, ConnPtr b) -> asio::awaitable<void> {
    std::array<std::byte, 8> buf;
    CO_ASSERT_TRUE(b->SetReadDeadline(std::chrono::steady_clock::now() + 50ms));
    auto start = std::chrono::steady_clock::now();
    auto r = co_await b->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(IsTimeout(r.error()));
    EXPECT_EQ(r.error().Text(), "i/o timeout");
    // The start is taken after the deadline was computed, so the wait can measure slightly under
    // 50ms; 40ms leaves room for that.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
    // Still expired until a new deadline is set.
    EXPECT_FALSE(co_await b->Read(buf));
    CO_ASSERT_TRUE(b->SetReadDeadline(kNoDeadline));
    EXPECT_TRUE(co_await a->Write(Bytes("ok")));
    auto n = co_await b->Read(buf);
    EXPECT_EQ(n.value_or(0), 2u);
  }(a, b));
}

TEST_P(ConnTest, WriteDeadlineFailsBlockedWriteButNotTheReader) {
  auto [a, b] = MakePair(ioc_, GetParam());
  RunCoroutine(ioc_, [](ConnPtr a, ConnPtr b) -> asio::awaitable<void> {
    // A read waiting on the same connection must survive the write's time-out.
    bool read_done = false;
    // The flag is a reference into the outer coroutine's frame, so that coroutine has to stay
    // alive until the reader is done; the polling loop at the end waits for it.
    auto reader = [](ConnPtr a, bool& done) -> asio::awaitable<void> {
      std::array<std::byte, 3> buf;
      auto n = co_await a->Read(buf);
      EXPECT_EQ(n.value_or(0), 3u);
      done = true;
    };
    asio::co_spawn(co_await asio::this_coro::executor, reader(a, read_done), asio::detached);
    CO_ASSERT_TRUE(a->SetWriteDeadline(std::chrono::steady_clock::now() + 100ms));
    // Nobody reads from b, so 64 MiB cannot drain and the write has to run into its deadline.
    std::string chunk(64 << 20, 'z');  // more than any socket buffer takes
    auto w = co_await a->Write(Bytes(chunk));
    CO_ASSERT_FALSE(w);
    EXPECT_TRUE(IsTimeout(w.error()));
    EXPECT_TRUE(co_await b->Write(Bytes("abc")));
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Gives the reader up to about a second, 100 waits of 10ms, and leaves early once it has
    // finished.
    for (int i = 0; i < 100 && !read_done; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(read_done);
  }(a, b));
}

TEST_P(ConnTest, CloseFromAnotherThreadEndsPendingRead) {
  auto [a, b] = MakePair(ioc_, GetParam());
  // The thread holds its own reference to the connection. The sleep gives the read time to start
  // waiting before the close arrives.
  std::thread closer([a = a] {
    std::this_thread::sleep_for(50ms);
    (void)a->Close();
  });
  RunCoroutine(ioc_, [](ConnPtr a) -> asio::awaitable<void> {
    std::array<std::byte, 8> buf;
    auto r = co_await a->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(IsClosedConn(r.error()));
  }(a));
  // A std::thread destroyed while still joinable terminates the program, so the join must be
  // reached even when the read check fails.
  closer.join();
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConnTest, ::testing::Values("tcp", "pipe"),
                         [](const auto& info) { return info.param; });

TEST(TcpConn, ReportsAddresses) {
  asio::io_context ioc;
  auto [a, b] = MakeTcpPair(ioc);
  // The two ends must mirror each other. The system picks the ports, so only the address prefix is
  // compared with fixed text.
  EXPECT_EQ(a->LocalAddr(), b->RemoteAddr());
  EXPECT_EQ(a->RemoteAddr().network, "tcp");
  EXPECT_TRUE(a->RemoteAddr().address.starts_with("127.0.0.1:"));
}

}  // namespace
}  // namespace kyr::engine::test
