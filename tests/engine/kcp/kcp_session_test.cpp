// KCP sessions over real UDP sockets on loopback: the listener, the dialled session, the flush
// schedule, and transfers through a relay that loses, duplicates and reorders datagrams.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "engine/net/kcp/kcp_dial.h"
#include "engine/net/kcp/kcp_listener.h"
#include "engine/net/kcp/update_scheduler.h"
#include "support/conn_echo.h"
#include "support/lossy_udp_relay.h"
#include "support/run_coroutine.h"
#include "support/seeded_bytes.h"

namespace kyr::engine::kcp {
namespace {

using namespace std::chrono_literals;
using kyr::test::LinkFaults;
using kyr::test::LossyUdpRelay;
using kyr::test::RunCoroutine;

// Where two byte strings first differ, for failure messages.
std::string FirstDifference(const std::vector<std::byte>& got, const std::vector<std::byte>& want) {
  // The four-iterator form stops at the end of the shorter string, so a cut-off transfer is
  // reported at its own length: 100 correct bytes out of 200 give "100 of 200 bytes came back,
  // first difference at 100".
  const auto [a, b] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  return std::to_string(got.size()) + " of " + std::to_string(want.size()) + " bytes came back, first difference at " +
         std::to_string(a - got.begin());
}

// Each accepted session echoes in its own detached coroutine, so a slow one does not hold up the
// next Accept. The loop ends when Accept fails. The listener is taken by value, which keeps it
// alive for as long as this coroutine exists.
asio::awaitable<void> ServeEcho(std::shared_ptr<KcpListener> listener) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto conn = co_await listener->Accept();
    if (!conn) co_return;
    asio::co_spawn(ex, kyr::test::EchoUntilEnd(*conn), asio::detached);
  }
}

// Writes `data` and reads it back, concurrently; gives what came back.
asio::awaitable<std::vector<std::byte>> RoundTrip(ConnPtr conn, std::vector<std::byte> data) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      [](ConnPtr c, const std::vector<std::byte>& d) -> asio::awaitable<void> {
        // Sends pieces of 32 KiB with a shorter last one: 4 MiB takes 128 writes, 100 bytes take a
        // single one. A failed write ends the writer quietly, and the reader notices through
        // missing bytes.
        for (std::size_t at = 0; at < d.size(); at += 32 * 1024) {
          auto piece = std::span(d).subspan(at, std::min<std::size_t>(32 * 1024, d.size() - at));
          auto w = co_await c->Write(piece);
          if (!w) co_return;
        }
      }(conn, data),
      asio::detached);
  std::vector<std::byte> got;
  std::vector<std::byte> buf(64 * 1024);
  // Counts bytes rather than reads, because the pieces read need not match the pieces written. A
  // failed read leaves `got` short, so the caller's comparison is what reports the failure.
  while (got.size() < data.size()) {
    auto n = co_await conn->Read(buf);
    if (!n) break;
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  co_return got;
}

// Echo listener on loopback for the tests below. The constructor merely queues the accept loop,
// and nothing is served until the io_context runs. Declare it after that io_context, so that it is
// destroyed first.
struct EchoServer {
  explicit EchoServer(asio::io_context& ioc, KcpSettings settings = KcpSettings::Dialled()) {
    // Port 0 lets the system pick a free port, so tests can run side by side; Port() tells which
    // one it was.
    auto made = KcpListener::Listen(ioc.get_executor(), UdpEndpoint(asio::ip::address_v4::loopback(), 0), settings);
    EXPECT_TRUE(made) << made.error().Text();
    listener = *made;
    asio::co_spawn(ioc, ServeEcho(listener), asio::detached);
  }
  // Dropping the member would not end the listener, since the accept coroutine holds a reference
  // of its own; hence the explicit Close.
  ~EchoServer() { listener->Close(); }
  std::uint16_t Port() const { return listener->LocalEndpoint().port(); }
  std::shared_ptr<KcpListener> listener;
};

TEST(KcpSession, EchoesAcrossLoopbackIntact) {
  asio::io_context ioc;
  EchoServer server(ioc);
  auto data = kyr::test::SeededBytes(4 << 20, 1);
  // The lambda captures nothing and takes its inputs as parameters, because those are kept in the
  // coroutine frame while captures would live in the temporary lambda object. The data is copied,
  // which leaves the original for the comparison.
  auto got = RunCoroutine(
      ioc,
      [](std::uint16_t port, std::vector<std::byte> data) -> asio::awaitable<std::vector<std::byte>> {
        auto conn = co_await DialKcp("127.0.0.1:" + std::to_string(port));
        // A failed dial gives an empty result, which the check below reports as 0 of 4194304
        // bytes.
        if (!conn) co_return std::vector<std::byte>{};
        auto back = co_await RoundTrip(*conn, std::move(data));
        (void)(*conn)->Close();
        co_return back;
      }(server.Port(), data),
      60s);
  EXPECT_TRUE(got == data) << FirstDifference(got, data);
}

struct LossCase {
  const char* name;
  LinkFaults faults;
};

class KcpOverLossyLink : public ::testing::TestWithParam<LossCase> {};

// Error correction rebuilds what it can; KCP resends the rest. Either way every byte arrives.
TEST_P(KcpOverLossyLink, TransfersIntact) {
  asio::io_context ioc;
  EchoServer server(ioc);
  // The client dials the relay's port instead of the server's, so the faults apply between the
  // two.
  LossyUdpRelay relay(server.Port(), GetParam().faults);
  auto data = kyr::test::SeededBytes(1 << 20, 2);
  KcpConnStats stats;
  auto got = RunCoroutine(
      ioc,
      [](std::uint16_t port, std::vector<std::byte> data, KcpConnStats& stats) -> asio::awaitable<std::vector<std::byte>> {
        auto conn = co_await DialKcp("127.0.0.1:" + std::to_string(port));
        if (!conn) co_return std::vector<std::byte>{};
        auto back = co_await RoundTrip(*conn, std::move(data));
        // The statistics leave through the reference parameter, as the return value carries the
        // bytes. They are read while the connection is still held and before it is closed.
        stats = std::static_pointer_cast<KcpConn>(*conn)->Stats();
        (void)(*conn)->Close();
        co_return back;
      }(relay.Port(), data, stats),
      120s);
  EXPECT_TRUE(got == data) << FirstDifference(got, data);
  // Without these two checks the test would also pass on a link that lost nothing, or with every
  // loss repaired by resending alone. The statistics are the client's, so the rebuilt shards
  // counted are from the echoed direction.
  EXPECT_GT(relay.Dropped(), 0u);
  EXPECT_GT(stats.fec.recovered, 0u) << "no shard was rebuilt from parity";
  std::printf("[ %s ] dropped %llu of %llu datagrams; client rebuilt %llu shards, resent %llu (+%llu fast)\n",
              GetParam().name, static_cast<unsigned long long>(relay.Dropped()),
              static_cast<unsigned long long>(relay.Forwarded() + relay.Dropped()),
              static_cast<unsigned long long>(stats.fec.recovered),
              static_cast<unsigned long long>(stats.kcp.retransmits),
              static_cast<unsigned long long>(stats.kcp.fast_retransmits));
}

// Test names may not contain spaces or percent signs, so the suffix is made from the loss rate,
// 0.05 giving "5pc" and 0.20 giving "20pc", while the readable name goes to the printed line.
INSTANTIATE_TEST_SUITE_P(Loss, KcpOverLossyLink,
                         ::testing::Values(LossCase{"5% loss", LinkFaults{0.05, 0.01, 0.01, 7}},
                                           LossCase{"20% loss", LinkFaults{0.20, 0.02, 0.05, 11}}),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param.faults.loss * 100)) + "pc"; });

// Datagrams that are no KCP from a stranger open no session and do not disturb the listener.
TEST(KcpSession, StrangersDatagramsOpenNoSession) {
  asio::io_context ioc;
  EchoServer server(ioc);
  asio::ip::udp::socket stranger(ioc, UdpEndpoint(asio::ip::address_v4::loopback(), 0));
  const UdpEndpoint target(asio::ip::address_v4::loopback(), server.Port());
  std::mt19937 rng(3);
  const std::vector<std::size_t> sizes = {0, 1, 5, 7, 8, 23, 24, 31, 32, 1400};
  for (int i = 0; i < 400; ++i) {
    std::vector<std::byte> junk(sizes[i % sizes.size()]);
    for (auto& b : junk) b = static_cast<std::byte>(rng());
    // Parity datagrams and truncated data datagrams carry no readable conversation.
    if (junk.size() >= 6) {
      // There are ten sizes, so i and the size's index are odd together: 7, 23 and 31 bytes get
      // 0xf1, while 8, 24, 32 and 1400 get 0xf2. From 32 bytes up, 0xf1 is avoided because random
      // bytes could then be read as a conversation.
      junk[4] = junk.size() < 32 && i % 2 ? std::byte{0xf1} : std::byte{0xf2};
      junk[5] = std::byte{0};
    }
    stranger.send_to(asio::buffer(junk.data(), junk.size()), target);
  }
  auto data = kyr::test::SeededBytes(64 * 1024, 4);
  auto got = RunCoroutine(
      ioc,
      [](std::uint16_t port, std::vector<std::byte> data) -> asio::awaitable<std::vector<std::byte>> {
        // The junk was sent before the io_context ran; this pause lets the listener work through
        // it before the real client dials.
        asio::steady_timer settle(co_await asio::this_coro::executor, 200ms);
        co_await settle.async_wait(asio::use_awaitable);
        auto conn = co_await DialKcp("127.0.0.1:" + std::to_string(port));
        if (!conn) co_return std::vector<std::byte>{};
        co_return co_await RoundTrip(*conn, std::move(data));
      }(server.Port(), data),
      30s);
  EXPECT_TRUE(got == data);
  // The one session is the dialled client's; any opened by junk would raise the count.
  EXPECT_EQ(server.listener->Sessions(), 1u);
}

TEST(KcpSession, ReadDeadlinePassesAndCloseEndsReads) {
  asio::io_context ioc;
  EchoServer server(ioc);
  RunCoroutine(ioc, [](std::uint16_t port) -> asio::awaitable<void> {
    auto conn = co_await DialKcp("127.0.0.1:" + std::to_string(port));
    // The plain ASSERT macros expand to a return statement, which a coroutine may not contain.
    CO_ASSERT_TRUE(conn);
    (void)(*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 100ms);
    std::vector<std::byte> buf(16);
    // Nothing was written, so the echo server has nothing to send and the read waits until the
    // deadline ends it.
    auto n = co_await (*conn)->Read(buf);
    CO_ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Text(), "i/o timeout");
    (void)(*conn)->Close();
    auto after = co_await (*conn)->Read(buf);
    EXPECT_FALSE(after);
    auto write = co_await (*conn)->Write(buf);
    EXPECT_FALSE(write);
  }(server.Port()));
}

// Idle sessions cost no wake-ups: once everything is acknowledged, nothing is scheduled.
TEST(KcpSession, IdleSessionsLeaveTheScheduleEmpty) {
  asio::io_context ioc;
  EchoServer server(ioc);
  constexpr int kSessions = 200;
  std::vector<ConnPtr> conns;
  RunCoroutine(
      ioc,
      [](std::uint16_t port, std::vector<ConnPtr>& conns) -> asio::awaitable<void> {
        for (int i = 0; i < kSessions; ++i) {
          auto conn = co_await DialKcp("127.0.0.1:" + std::to_string(port));
          CO_ASSERT_TRUE(conn);
          auto back = co_await RoundTrip(*conn, kyr::test::SeededBytes(100, i));
          EXPECT_EQ(back.size(), 100u);
          // Keeps the session open beyond this iteration and beyond the coroutine, so all 200 are
          // still there when the schedule is inspected.
          conns.push_back(*conn);
        }
        asio::steady_timer settle(co_await asio::this_coro::executor, 500ms);
        co_await settle.async_wait(asio::use_awaitable);
      }(server.Port(), conns),
      60s);
  // Shows that the sessions are still open, so an empty schedule below means idle sessions and not
  // ended ones.
  EXPECT_EQ(server.listener->Sessions(), static_cast<std::size_t>(kSessions));
  auto& scheduler = UpdateScheduler::Of(ioc.get_executor());
  // Stale entries drain at their due times; none is renewed by idle sessions.
  RunCoroutine(ioc, []() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    co_await t.async_wait(asio::use_awaitable);
  }());
  EXPECT_EQ(scheduler.Pending(), 0u);
  // Closed after the check, so that closing has no part in the count.
  for (auto& c : conns) (void)c->Close();
}

}  // namespace
}  // namespace kyr::engine::kcp
