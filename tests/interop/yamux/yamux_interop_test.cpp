// Our yamux against the reference Go implementation, both ways round.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "engine/io/tcp_conn.h"
#include "engine/mux/session.h"
#include "support/output_process.h"
#include "support/run_coroutine.h"

namespace kyr::engine::mux {
namespace {

using namespace std::chrono_literals;
using kyr::test::OutputProcess;
using kyr::test::RunCoroutine;

// The same seed gives the same bytes; echoStreams uses the stream index as seed, so data that
// lands on the wrong stream does not match.
std::string pattern(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Ends at the first read error of whatever kind, so the caller must compare the content to notice
// a stream cut short. The caller also has to keep the stream alive until this finishes.
asio::awaitable<std::string> readAll(Stream& s) {
  std::string out;
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto n = co_await s.Read(buf);
    if (!n) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

std::shared_ptr<TcpConn> dial(asio::io_context& ioc, int port) {
  asio::ip::tcp::socket sock(ioc);
  sock.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
  // Turns off Nagle's algorithm, so small frames such as pings and window updates are not held
  // back.
  sock.set_option(asio::ip::tcp::no_delay(true));
  return TcpConn::Make(std::move(sock));
}

// Sends each size on its own stream, half-closes, and checks that the echo matches.
asio::awaitable<int> echoStreams(std::shared_ptr<Session> session, std::vector<std::size_t> sizes) {
  auto ex = co_await asio::this_coro::executor;
  // The spawned coroutines hold references to these counters in this frame, which is why the wait
  // at the end must outlast them.
  int ok = 0, done = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto s = co_await session->OpenStream();
    if (!s) break;
    asio::co_spawn(ex, [](MuxStreamPtr s, std::string data, int& ok, int& done) -> asio::awaitable<void> {
      // Writing runs beside reading. If all the data were written first, the unread echo would
      // fill the windows in both directions and a large stream would stall.
      asio::co_spawn(co_await asio::this_coro::executor, [](MuxStreamPtr s, std::string data) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await s->Write(bytes(data)));
        EXPECT_TRUE(s->CloseWrite());
      }(s, data), asio::detached);
      std::string got = co_await readAll(*s);
      if (got == data) ++ok;
      else ADD_FAILURE() << "stream " << s->StreamID() << ": " << got.size() << " of " << data.size();
      (void)s->Close();
      ++done;
    }(*s, pattern(sizes[i], i), ok, done), asio::detached);
  }
  asio::steady_timer t(ex);
  // Polls every 5 ms until each stream has reported, whether its echo matched or not.
  while (done < static_cast<int>(sizes.size())) {
    t.expires_after(5ms);
    co_await t.async_wait(kUseTuple);
  }
  co_return ok;
}

TEST(YamuxInterop, OurClientAgainstReferenceServer) {
  OutputProcess peer(std::string(KYR_YAMUX_PEER) + " server-echo");
  int port = std::stoi(peer.ReadLine());
  asio::io_context ioc;
  Config cfg;
  cfg.keepalive_interval = 50ms;  // the reference must answer our pings
  auto session = Session::Client(dial(ioc, port), cfg, ioc.get_executor());
  // Yamux streams start with a 256 KiB window, so the 17 extra bytes cannot be sent until the
  // receiver has granted more.
  std::vector<std::size_t> sizes(32, 256 * 1024 + 17);
  sizes[0] = 64 << 20;  // far beyond the window: many window updates
  // An empty stream: only the half-close travels, and the echo must be empty too.
  sizes[1] = 0;
  int ok = RunCoroutine(ioc, echoStreams(session, sizes), 300s);
  EXPECT_EQ(ok, static_cast<int>(sizes.size()));
  // The session must outlive its streams: closing all of them may not end it, and the ping below
  // still needs it.
  EXPECT_FALSE(session->IsClosed()) << session->CloseReason().Text();
  auto rtt = RunCoroutine(ioc, session->Ping());
  EXPECT_TRUE(rtt);
  (void)session->Close();
  // Runs the loop a little longer so that the close can reach the peer, which is then waited for
  // without the loop running.
  ioc.run_for(100ms);
  EXPECT_EQ(peer.Wait(), 0);
}

TEST(YamuxInterop, ReferenceClientAgainstOurServer) {
  struct Case { int streams; int bytes; };
  // Many streams side by side, then one with 64 MiB. Both sizes exceed the initial window, so each
  // case needs window updates.
  for (auto c : {Case{64, 300000}, Case{1, 64 << 20}}) {
    asio::io_context ioc;
    asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::address_v4::loopback(), 0});
    int port = acceptor.local_endpoint().port();
    // Filled in by the accepting coroutine on the runner thread, so this thread touches it only
    // through the handler posted below.
    std::shared_ptr<Session> server;
    asio::co_spawn(ioc, [](asio::ip::tcp::acceptor& acceptor, std::shared_ptr<Session>& server) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [ec, sock] = co_await acceptor.async_accept(kUseTuple);
      if (ec) co_return;
      server = Session::Server(TcpConn::Make(std::move(sock)), {}, ex);
      for (;;) {
        auto s = co_await server->AcceptStream();
        if (!s) co_return;
        // Each stream gets its own coroutine, so a slow one does not hold up accepting or the
        // other echoes.
        asio::co_spawn(ex, [](MuxStreamPtr s) -> asio::awaitable<void> {
          std::vector<std::byte> buf(65536);
          for (;;) {
            auto n = co_await s->Read(buf);
            if (!n) break;
            if (!co_await s->Write(std::span(buf).first(*n))) break;
          }
          (void)s->Close();
        }(*s), asio::detached);
      }
    }(acceptor, server), asio::detached);
    // The peer calls below block this thread, so the event loop needs its own; the time limit
    // bounds a run that hangs.
    std::thread runner([&] { ioc.run_for(300s); });
    OutputProcess peer(std::string(KYR_YAMUX_PEER) + " client-echo " + std::to_string(port) + " " +
                      std::to_string(c.streams) + " " + std::to_string(c.bytes));
    std::string line = peer.ReadLine();
    EXPECT_EQ(peer.Wait(), 0) << c.streams << " streams";
    EXPECT_FALSE(line.empty());
    // Closing is posted so that it happens on the runner thread, where the session and the
    // acceptor are in use. The references stay valid because the thread is joined before the
    // locals go.
    asio::post(ioc, [&] {
      if (server) (void)server->Close();
      acceptor.close();
    });
    std::this_thread::sleep_for(100ms);
    // Makes run_for return now instead of after its 300 seconds. The join must follow, since
    // destroying a joinable std::thread ends the program.
    ioc.stop();
    runner.join();
  }
}

}  // namespace
}  // namespace kyr::engine::mux
