// Our KCP session (10/3 error correction, stream mode) as a benchmark and debugging peer, with
// the same modes as the Go reference peer (tests/interop/kcp/kcp_peer.go):
//   kcp_session_bench server-sink            listen on 127.0.0.1:0 (UDP), print the port, drain each
//                                            session, print its byte count
//   kcp_session_bench client-send PORT B     send B bytes, wait for the one-byte receipt, print "ok", bytes/s
//                                            and the CPU seconds the transfer took
//   kcp_session_bench client-echo PORT B     send B bytes, check the echo, print "ok" and bytes/s
//   kcp_session_bench idle PORT N SECONDS    open N sessions, one exchange each, then stay idle
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "engine/net/kcp/kcp_dial.h"
#include "engine/net/kcp/kcp_listener.h"
#include "support/conn_echo.h"

namespace kcp = kyr::engine::kcp;
namespace asio = kyr::asio;
using kyr::engine::ConnPtr;

namespace {

// User and system time of this process so far.
double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Joins both fields into one figure: 2 s and 500000 µs give 2.5.
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One Read may bring fewer bytes than asked for, so this goes on with the unfilled rest until buf
// is full. On false, buf may be partly filled; an empty buf gives true without a read.
asio::awaitable<bool> ReadExactly(ConnPtr c, std::span<std::byte> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await c->Read(buf.subspan(got));
    if (!n) co_return false;
    got += *n;
  }
  co_return true;
}

// Receiving end of Client's send mode: an 8-byte length, that many bytes, then one byte back as
// the receipt.
asio::awaitable<void> Sink(ConnPtr c) {
  std::array<std::byte, 8> size_bytes{};
  auto head_ok = co_await ReadExactly(c, size_bytes);
  if (!head_ok) co_return;
  std::uint64_t size = 0;
  // Most significant byte first, as Client writes it: six zero bytes followed by 1 and 0 give 256.
  for (auto b : size_bytes) size = size << 8 | std::to_integer<std::uint64_t>(b);
  std::vector<std::byte> buf(256 * 1024);
  std::uint64_t got = 0;
  while (got < size) {
    // Never asks for more than is still due, so got ends exactly at size.
    auto n = co_await c->Read(std::span(buf).first(std::min<std::uint64_t>(buf.size(), size - got)));
    if (!n) co_return;
    got += *n;
  }
  // Sent only after the last byte has been read, so the sender's clock covers delivery and not
  // just queueing.
  const std::byte receipt{1};
  auto w = co_await c->Write(std::span(&receipt, 1));
  std::printf("%llu\n", static_cast<unsigned long long>(got));
  std::fflush(stdout);
  // Leaves the receipt half a second to get through before the session is closed.
  asio::steady_timer linger(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
  co_await linger.async_wait(asio::use_awaitable);
  (void)w;
  (void)c->Close();
}

asio::awaitable<int> Client(std::string port, std::size_t bytes, bool echo) {
  auto conn = co_await kcp::DialKcp("127.0.0.1:" + port);
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().Text().c_str());
    co_return 1;
  }
  auto c = *conn;
  const auto data = kyr::test::PeerPattern(bytes);
  // The clock starts after dialling and building the pattern, so neither counts in the rate.
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = CpuSeconds();
  auto ex = co_await asio::this_coro::executor;
  // Sending runs as its own coroutine so that the code below can read meanwhile: in echo mode,
  // data comes back while later pieces are still going out. The lambda takes parameters instead of
  // captures because a coroutine keeps its parameters in its frame, while captures would die with
  // the temporary lambda.
  asio::co_spawn(
      ex,
      [](ConnPtr c, const std::vector<std::byte>& data, bool echo) -> asio::awaitable<void> {
        if (!echo) {
          std::array<std::byte, 8> size{};
          // The shift falls from 56 to 0, putting the top byte first. A size of 256 sets size[6]
          // to 1 and leaves the others 0.
          for (int i = 0; i < 8; ++i) size[i] = static_cast<std::byte>(data.size() >> (56 - 8 * i));
          auto w = co_await c->Write(size);
          if (!w) co_return;
        }
        for (std::size_t at = 0; at < data.size(); at += 256 * 1024) {
          // The last piece is cut to what remains: 600 KiB go out as 256, 256 and 88 KiB.
          auto w = co_await c->Write(std::span(data).subspan(at, std::min<std::size_t>(256 * 1024, data.size() - at)));
          if (!w) co_return;
        }
      }(c, data, echo),
      asio::detached);
  if (echo) {
    std::vector<std::byte> got(bytes);
    auto ok = co_await ReadExactly(c, got);
    if (!ok || got != data) {
      std::printf("echo differs\n");
      co_return 1;
    }
  } else {
    // Only the arrival of this byte matters; its value is not looked at.
    std::array<std::byte, 1> receipt{};
    auto ok = co_await ReadExactly(c, receipt);
    if (!ok) {
      std::printf("no receipt\n");
      co_return 1;
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("ok %.0f %.3f\n", static_cast<double>(bytes) / secs, CpuSeconds() - cpu_start);
  (void)c->Close();
  co_return 0;
}

asio::awaitable<int> Idle(std::string port, int sessions, int seconds) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<ConnPtr> conns;
  // KCP itself has no handshake, so this byte is what shows the peer a new session.
  std::array<std::byte, 1> one{std::byte{1}};
  for (int i = 0; i < sessions; ++i) {
    auto conn = co_await kcp::DialKcp("127.0.0.1:" + port);
    if (!conn) co_return 1;
    auto w = co_await (*conn)->Write(one);
    if (!w) co_return 1;
    // Holding the pointers keeps the sessions referenced until the timer below ends.
    conns.push_back(*conn);
  }
  // Printed once every session has been dialled and written to; a failure before that ends with
  // status 1 and without this line.
  std::printf("open %d\n", sessions);
  std::fflush(stdout);
  asio::steady_timer t(ex, std::chrono::seconds(seconds));
  co_await t.async_wait(asio::use_awaitable);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kcp_session_bench server-sink|server-echo|client-send|client-echo|idle ...\n");
    return 2;
  }
  const std::string mode = argv[1];
  asio::io_context ioc(1);
  int status = 0;
  if (mode == "server-sink" || mode == "server-echo") {
    // Port 0 lets the system choose a free one. It is printed and flushed before serving starts,
    // so that a script reading through a pipe gets it at once.
    auto listener = kcp::KcpListener::Listen(ioc.get_executor(),
                                             kcp::UdpEndpoint(asio::ip::address_v4::loopback(), 0),
                                             kcp::KcpSettings::Dialled());
    if (!listener) return 1;
    std::printf("%u\n", (*listener)->LocalEndpoint().port());
    std::fflush(stdout);
    const bool echo = mode == "server-echo";
    asio::co_spawn(
        ioc,
        [](std::shared_ptr<kcp::KcpListener> l, bool echo) -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          for (;;) {
            auto c = co_await l->Accept();
            // A failed accept ends the loop; sessions already spawned go on by themselves.
            if (!c) co_return;
            if (!echo) {
              asio::co_spawn(ex, Sink(*c), asio::detached);
              continue;
            }
            asio::co_spawn(ex, kyr::test::EchoUntilEnd(*c), asio::detached);
          }
        }(*listener, echo),
        asio::detached);
    ioc.run();
  } else if (argc >= 4 && (mode == "client-send" || mode == "client-echo")) {
    // The result becomes the exit status. The explicit stop is needed because run() would
    // otherwise go on for as long as other work, such as the detached sender, is pending.
    asio::co_spawn(ioc, Client(argv[2], std::strtoull(argv[3], nullptr, 10), mode == "client-echo"),
                   [&](std::exception_ptr, int s) { status = s; ioc.stop(); });
    ioc.run();
  } else if (argc >= 5 && mode == "idle") {
    asio::co_spawn(ioc, Idle(argv[2], std::atoi(argv[3]), std::atoi(argv[4])),
                   [&](std::exception_ptr, int s) { status = s; ioc.stop(); });
    ioc.run();
  } else {
    // Reached for an unknown mode and also for a known one with too few arguments.
    return 2;
  }
  return status;
}
