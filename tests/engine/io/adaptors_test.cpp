/*
 * Tests the thin layers around connections and byte streams: who gets closed and when, which bytes
 * arrive and in what order, and which error the caller sees. Connections come in pairs, where one
 * end reads what the other writes, and the tests that await run their steps as a coroutine on a
 * local io_context. Several checks depend on the order of earlier steps, such as which buffers
 * were already returned to the pool or how much of a stream was already read.
 */
#include <gtest/gtest.h>

#include "conn_fixture.h"
#include "engine/io/buffer_pool.h"
#include "engine/io/errors.h"
#include "engine/io/join.h"
#include "engine/io/panic_to_error.h"
#include "engine/io/read_write_closer.h"
#include "engine/io/shared_conn.h"
#include "engine/io/wrap_conn.h"

namespace kyr::engine::test {
namespace {

using kyr::test::RunCoroutine;

// Stands in for either half of a wrapped stream. A close is counted before its outcome is chosen,
// so a failing close counts too; an empty err means success.
struct CountingCloser : Reader, Writer {
  explicit CountingCloser(std::string err) : err(std::move(err)) {}
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte>) override { co_return 0; }
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Result<void> Close() override {
    ++closes;
    if (err.empty()) return {};
    return Fail(err);
  }
  std::string err;
  int closes = 0;
};

TEST(ReadWriteCloser, ClosesOnceInOrderAndPrefersCloseActionError) {
  // The close action's error wins over the writer's, and the writer's over the reader's: with "r",
  // "w" and "fn" all failing, "fn" is reported.
  struct Case { std::string r, w, fn, want; };
  for (auto c : {Case{"", "", "", ""}, Case{"r", "w", "fn", "fn"}, Case{"r", "w", "", "w"}, Case{"r", "", "", "r"}}) {
    auto r = std::make_shared<CountingCloser>(c.r);
    auto w = std::make_shared<CountingCloser>(c.w);
    std::vector<std::string> order;
    int fn_calls = 0;
    // Checking the counters inside the action proves the order: both halves are closed before it
    // runs, even when their closes fail.
    auto rwc = WrapReadWriteCloser(r, w, [&]() -> Result<void> {
      ++fn_calls;
      EXPECT_EQ(r->closes, 1);
      EXPECT_EQ(w->closes, 1);
      if (c.fn.empty()) return {};
      return Fail(c.fn);
    });
    auto first = rwc->Close();
    EXPECT_EQ(first ? "" : first.error().Text(), c.want);
    // A repeated close succeeds even if the first one failed, and does not run the action again.
    EXPECT_TRUE(rwc->Close());
    EXPECT_EQ(fn_calls, 1);
    EXPECT_EQ(r->closes, 1);
  }
}

TEST(BufferPool, ReusesByClassAndNeverHandsOutTooSmall) {
  Buffer big(20000);
  // Remembered before the move and only compared: the same address coming back proves the buffer
  // was reused, cut down to the 16384 bytes asked for.
  auto* p = big.data();
  PutBuf(std::move(big));
  Buffer got = GetBuf(16384);
  EXPECT_EQ(got.size(), 16384u);
  EXPECT_EQ(got.data(), p);
  PutBuf(Buffer(5120));
  Buffer mid = GetBuf(5000);  // class 2048..5119: the 5120 buffer is not there
  EXPECT_EQ(mid.size(), 5000u);
  // 3000 shares the class 2048..5119 with the 5000 asked for next, so the pool must compare the
  // real capacity and not only the class.
  PutBuf(Buffer(3000));
  Buffer small = GetBuf(5000);  // top of the class is too small: a new one
  EXPECT_EQ(small.size(), 5000u);
  EXPECT_GE(small.capacity(), 5000u);
  PutBuf(Buffer());
  EXPECT_EQ(GetBuf(0).size(), 0u);
  // A bulk buffer goes back to its own class: a 16 KiB request does not pin 64 KiB.
  Buffer bulk(65536);
  auto* b = bulk.data();
  PutBuf(std::move(bulk));
  // The order matters: the smaller request has to leave the 64 KiB buffer in the pool for the next
  // line to find.
  EXPECT_NE(GetBuf(16384).data(), b);
  EXPECT_EQ(GetBuf(65536).data(), b);
}

TEST(Join, CountsBothDirectionsAndClosesBoth) {
  asio::io_context ioc;
  auto [c1, peer1] = kyr::test::MakeStreamPair(ioc.get_executor());
  auto [c2, peer2] = kyr::test::MakeStreamPair(ioc.get_executor());
  RunCoroutine(ioc, [](ConnPtr c1, ConnPtr peer1, ConnPtr c2, ConnPtr peer2) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Large enough for the copy to move to its bulk buffer and back; patterned so that a
    // byte lost or repeated at a buffer switch shows.
    auto peers = [](ConnPtr peer1, ConnPtr peer2) -> asio::awaitable<void> {
      std::string bulk(300000, '\0');
      // The period 251 does not divide the usual power-of-two buffer sizes: a 16384-byte slip
      // shifts the pattern by 69, so misplaced blocks differ.
      for (std::size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>(i % 251);
      EXPECT_TRUE(co_await peer2->Write(Bytes(bulk)));  // into c1's peer
      std::string want = bulk;
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(co_await peer2->Write(Bytes("tail")));
        want += "tail";
      }
      EXPECT_TRUE(co_await peer1->Write(Bytes("hello")));
      std::array<std::byte, 5> b5;
      EXPECT_TRUE(co_await ReadFull(*peer2, b5));
      // ReadAll needs the end of the stream, which comes only once Join has closed c1.
      EXPECT_TRUE(co_await ReadAll(*peer1) == want);
    };
    asio::co_spawn(ex, peers(peer1, peer2), asio::detached);
    // Closing peer2 is what ends Join. The 100 ms let both directions finish first; an earlier
    // close could cut off the tail. The timer lives in this frame, which waits in Join meanwhile.
    asio::steady_timer t(ex, std::chrono::milliseconds(100));
    auto closer = [](asio::steady_timer& t, ConnPtr peer2) -> asio::awaitable<void> {
      co_await t.async_wait(asio::use_awaitable);
      (void)peer2->Close();
    };
    asio::co_spawn(ex, closer(t, peer2), asio::detached);
    auto [in, out] = co_await Join(c1, c2);
    // 300000 bulk bytes plus ten times the 4 bytes of "tail" went to c1; the 5 bytes of "hello"
    // went to c2.
    EXPECT_EQ(in, 300040);
    EXPECT_EQ(out, 5);
    std::array<std::byte, 1> b;
    auto r1 = co_await c1->Read(b);
    auto r2 = co_await c2->Read(b);
    EXPECT_TRUE(!r1 && IsClosedConn(r1.error()));
    EXPECT_TRUE(!r2 && IsClosedConn(r2.error()));
  }(c1, peer1, c2, peer2));
}

TEST(SharedConn, ReplaysSniffedBytesWithoutMixingThenReadsDirect) {
  asio::io_context ioc;
  auto [a, b] = kyr::test::MakeStreamPair(ioc.get_executor());
  RunCoroutine(ioc, [](ConnPtr a, ConnPtr b) -> asio::awaitable<void> {
    // gtest's own ASSERT macros use a plain return, which a coroutine does not allow.
    CO_ASSERT_TRUE(co_await a->Write(Bytes("GET / HTTP/1.1")));
    auto [sc, sniff] = NewSharedConn(b);
    std::array<std::byte, 3> peek;
    CO_ASSERT_TRUE(co_await ReadFull(*sniff, peek));
    CO_ASSERT_TRUE(co_await a->Write(Bytes("!")));
    std::array<std::byte, 2> two;
    auto n = co_await sc->Read(two);
    // The sniffed "GET" is replayed piecemeal: "GE" fills this read and "T" is left for the next,
    // though more bytes already wait on the connection.
    EXPECT_EQ(n.value_or(0), 2u);
    std::array<std::byte, 0> none;
    std::array<std::byte, 64> big;
    n = co_await sc->Read(big);  // only what is left of the replay, never fresh bytes with it
    EXPECT_EQ(n.value_or(0), 1u);
    EXPECT_EQ(std::to_integer<char>(big[0]), 'T');
    n = co_await sc->Read(none);
    // The fallback 99 keeps a failed read from passing as a read of zero bytes.
    EXPECT_EQ(n.value_or(99), 0u);
    n = co_await sc->Read(big);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(big.data()), n.value_or(0)), " / HTTP/1.1!");
    sc->ResetBuf(Bytes("again"));
    n = co_await sc->Read(big);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(big.data()), n.value_or(0)), "again");
  }(a, b));
}

TEST(WrapReadWriteCloserConn, DeadlinesNeedTheConnectionUnderneath) {
  asio::io_context ioc;
  auto [a, b] = kyr::test::MakeStreamPair(ioc.get_executor());
  auto bare = WrapReadWriteCloserToConn(a, nullptr);
  auto r = bare->SetReadDeadline(std::chrono::steady_clock::now());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "set wrap: deadline not supported");
  EXPECT_FALSE(bare->SetDeadline(kNoDeadline));
  EXPECT_FALSE(bare->SetWriteDeadline(kNoDeadline));
  EXPECT_EQ(bare->LocalAddr(), (Addr{"tcp", ""}));
  // Here the bytes go through a, while deadlines and addresses are answered by b.
  auto over = WrapReadWriteCloserToConn(a, b);
  EXPECT_TRUE(over->SetDeadline(kNoDeadline));
  EXPECT_EQ(over->RemoteAddr(), b->RemoteAddr());
}

TEST(PanicToError, ClosedQueueAndThrowingActionBecomeErrors) {
  auto r = PanicToError([] { throw std::runtime_error("boom"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Panic error: boom");
  EXPECT_TRUE(PanicToError([] {}));
  asio::io_context ioc;
  // With room for one value, a send on the open channel would succeed at once, so the failure
  // comes from the close.
  asio::experimental::concurrent_channel<void(boost::system::error_code, int)> ch(ioc, 1);
  ch.close();
  auto sent = RunCoroutine(ioc, SendOrError(ch, 5));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(), "Panic error: send on closed channel");
}

}  // namespace
}  // namespace kyr::engine::test
