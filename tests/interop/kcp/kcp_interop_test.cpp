// Our KCP sessions (10/3 error correction, stream mode) against the reference Go library, both
// ways round, plain and with yamux on top, moving 64 MiB each checked byte for byte.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "engine/mux/session.h"
#include "engine/net/kcp/kcp_dial.h"
#include "engine/net/kcp/kcp_listener.h"
#include "support/conn_echo.h"
#include "support/output_process.h"
#include "support/run_coroutine.h"

namespace kyr::engine::kcp {
namespace {

using namespace std::chrono_literals;
using kyr::test::OutputProcess;
using kyr::test::RunCoroutine;

// 67108864 bytes, which EchoMatches sends as 256 pieces of 256 KiB.
constexpr std::size_t kBytes = 64 << 20;

// The Go peer's pattern, so that either side can check what the other sent.
// Writes `data` in pieces while reading the same amount back; true when the echo matches.
asio::awaitable<bool> EchoMatches(ConnPtr conn, const std::vector<std::byte>& data, bool half_close) {
  auto ex = co_await asio::this_coro::executor;
  // Writing runs beside reading: if all data were sent first, the unread echo would fill the
  // buffers and both ends would stop.
  asio::co_spawn(
      ex,
      [](ConnPtr c, const std::vector<std::byte>& d, bool half_close) -> asio::awaitable<void> {
        for (std::size_t at = 0; at < d.size(); at += 256 * 1024) {
          auto piece = std::span(d).subspan(at, std::min<std::size_t>(256 * 1024, d.size() - at));
          auto w = co_await c->Write(piece);
          if (!w) co_return;
        }
        // The cast is unchecked, which is why the flag must match the kind of connection. Closing
        // the write side tells the peer that no more data follows, while the echo can still be
        // read.
        if (half_close) (void)std::static_pointer_cast<mux::MuxStream>(c)->CloseWrite();
      }(conn, data, half_close),
      asio::detached);
  std::vector<std::byte> buf(256 * 1024);
  std::size_t got = 0;
  // Ends by byte count and does not wait for the end of the stream, since a plain connection is
  // not half closed.
  while (got < data.size()) {
    auto n = co_await conn->Read(buf);
    if (!n) {
      ADD_FAILURE() << "read after " << got << " bytes: " << n.error().Text();
      co_return false;
    }
    // The length is tested first, so the comparison never reads beyond the end of data.
    if (got + *n > data.size() || !std::equal(buf.begin(), buf.begin() + *n, data.begin() + got)) {
      ADD_FAILURE() << "echo differs at byte " << got;
      co_return false;
    }
    got += *n;
  }
  co_return true;
}

// Used for our side of the session in both roles, client and server.
mux::Config GoPeerMuxConfig() {
  mux::Config c;
  c.keepalive_interval = 5s;
  c.max_stream_window = 256 * 1024;
  return c;
}

class KcpInterop : public ::testing::TestWithParam<bool> {};

TEST_P(KcpInterop, OurClientAgainstGoListener) {
  const bool with_mux = GetParam();
  OutputProcess peer(std::string(KYR_KCP_PEER) + " server-echo" + (with_mux ? " mux" : ""));
  // The peer's first line is its port, and reading it also makes the test wait until the peer has
  // one to dial.
  const int port = std::stoi(peer.ReadLine());
  asio::io_context ioc;
  const auto data = kyr::test::PeerPattern(kBytes);
  const bool ok = RunCoroutine(
      ioc,
      [](int port, const std::vector<std::byte>& data, bool with_mux) -> asio::awaitable<bool> {
        auto ex = co_await asio::this_coro::executor;
        auto conn = co_await DialKcp("127.0.0.1:" + std::to_string(port));
        if (!conn) co_return false;
        ConnPtr stream = *conn;
        std::shared_ptr<mux::Session> session;
        if (with_mux) {
          session = mux::Session::Client(*conn, GoPeerMuxConfig(), ex);
          auto opened = co_await session->OpenStream();
          if (!opened) co_return false;
          stream = *opened;
        }
        // The stream is a mux stream exactly when with_mux is set, so the same flag can ask for
        // the half close.
        const bool matched = co_await EchoMatches(stream, data, with_mux);
        // The session goes before the connection that carries it.
        if (session) (void)session->Close();
        (void)(*conn)->Close();
        co_return matched;
      }(port, data, with_mux),
      240s);
  EXPECT_TRUE(ok);
  // Checked after our side has closed, so the peer must also finish cleanly by itself.
  EXPECT_EQ(peer.Wait(), 0);
}

TEST_P(KcpInterop, GoClientAgainstOurListener) {
  const bool with_mux = GetParam();
  asio::io_context ioc;
  auto listener = KcpListener::Listen(ioc.get_executor(), UdpEndpoint(asio::ip::address_v4::loopback(), 0),
                                      KcpSettings::Dialled());
  ASSERT_TRUE(listener) << listener.error().Text();
  // Serves a single connection. It is spawned before the runner thread starts, so the accept is
  // queued by the time the peer dials.
  asio::co_spawn(
      ioc,
      [](std::shared_ptr<KcpListener> l, bool with_mux) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto conn = co_await l->Accept();
        if (!conn) co_return;
        ConnPtr stream = *conn;
        std::shared_ptr<mux::Session> session;
        if (with_mux) {
          session = mux::Session::Server(*conn, GoPeerMuxConfig(), ex);
          auto accepted = co_await session->AcceptStream();
          if (!accepted) co_return;
          stream = *accepted;
        }
        co_await kyr::test::EchoUntilEnd(stream);
        if (session) (void)session->Close();
      }(*listener, with_mux),
      asio::detached);
  // Keeps the loop from ending whenever it has nothing to do for a moment.
  auto guard = asio::make_work_guard(ioc);
  // The loop needs its own thread, because reading the peer's output and waiting for its exit
  // block this one.
  std::thread runner([&] { ioc.run_for(300s); });
  OutputProcess peer(std::string(KYR_KCP_PEER) + " client-echo " + std::to_string((*listener)->LocalEndpoint().port()) +
                     " " + std::to_string(kBytes) + (with_mux ? " mux" : ""));
  const std::string line = peer.ReadLine();
  EXPECT_EQ(peer.Wait(), 0);
  // A search limited to position 0 is a prefix test; the whole line is printed on failure.
  EXPECT_EQ(line.rfind("ok ", 0), 0u) << line;
  // Closing the listener ends its sessions and so every task waiting on them; then the loop
  // runs dry by itself.
  asio::post(ioc, [&] { (*listener)->Close(); });
  // With the guard gone the loop can end, and the next line gives it up to 100 times 100 ms, about
  // ten seconds.
  guard.reset();
  for (int i = 0; i < 100 && !ioc.stopped(); ++i) std::this_thread::sleep_for(100ms);
  // The fallback for a loop that is still busy by then, so that join does not wait for the
  // 300-second limit.
  ioc.stop();
  runner.join();
}

// Runs each test twice, without and with multiplexing, and names the two variants in the output.
INSTANTIATE_TEST_SUITE_P(Kcp, KcpInterop, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "UnderYamux" : "Plain"; });

}  // namespace
}  // namespace kyr::engine::kcp
