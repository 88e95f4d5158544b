// Load for the tunnel benchmark, on one thread:
//   sink PORT                  serves connections: an 8-byte count, that many bytes, then one
//                              byte back; afterwards it keeps the connection until the peer ends
//   send PORT CONNS MIB        sends MIB MiB of incompressible bytes split over CONNS parallel
//                              connections to a sink and prints the MiB/s until the last answer
//   hold PORT COUNT            opens COUNT connections to a sink, each answered once, prints
//                              "held COUNT" and keeps them open until SIGINT or SIGTERM
//   wait-ready SECS TARGET...  tcp:PORT (a sink answers through it) or http:PORT:HOST (status
//                              200 for that host) until every target serves; prints the ms taken
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/asio.h"

namespace {

using namespace kyr;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Upper bound of one read or write. Send offsets are taken modulo kPatternSize - kChunk = 983,040,
// so a full chunk starting at any offset stays inside the pattern.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kPatternSize = 1024 * 1024;

tcp::endpoint loopback(unsigned short port) { return {asio::ip::address_v4::loopback(), port}; }

// ---- sink -------------------------------------------------------------------------------

asio::awaitable<void> serveSink(tcp::socket socket) {
  // The count travels as raw memory in host byte order, so both ends must run on machines of the
  // same endianness.
  std::uint64_t want = 0;
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&want, sizeof want), kUseTuple);
  std::vector<char> buf(kChunk);
  // A count of zero skips the loop and is answered at once, which is what sinkRoundTrip uses as
  // its probe.
  while (!ec && want > 0) {
    // The read is capped at what is still owed, so want cannot wrap below zero. With 100,000 bytes
    // due, the first read takes at most 65,536.
    std::tie(ec, n) = co_await socket.async_read_some(asio::buffer(buf.data(), std::min<std::uint64_t>(want, kChunk)),
                                                      kUseTuple);
    want -= n;
  }
  // A transfer cut short gets no answer byte; the socket closes with the coroutine and the sender
  // sees its final read fail.
  if (ec) co_return;
  char done = 'k';
  std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(&done, 1), kUseTuple);
  // Held until the peer goes; an idle connection keeps no buffer here.
  while (!ec) std::tie(ec, n) = co_await socket.async_read_some(asio::buffer(&done, 1), kUseTuple);
}

asio::awaitable<void> acceptSink(tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (ec) continue;
    auto ex = socket.get_executor();
    // The connection runs in its own coroutine, so one that is held open does not keep the loop
    // from accepting the next.
    asio::co_spawn(ex, serveSink(std::move(socket)), asio::detached);
  }
}

int runSink(unsigned short port) {
  asio::io_context ioc(1);
  tcp::acceptor acceptor(ioc);
  acceptor.open(tcp::v4());
  // Has to be set before bind; it lets a restarted sink take the port while connections of the
  // previous run linger in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(loopback(port));
  acceptor.listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(ioc, acceptSink(std::move(acceptor)), asio::detached);
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  // The accept loop never finishes by itself, so stopping the context is what makes run() return.
  signals.async_wait([&ioc](const boost::system::error_code&, int) { ioc.stop(); });
  ioc.run();
  return 0;
}

// ---- send -------------------------------------------------------------------------------

struct SendRun {
  std::vector<char> pattern;
  // Set by any connection that fails and read after run() returns. It needs no lock because one
  // thread runs all the coroutines.
  bool failed = false;
};

// Speaks the client side of serveSink: the count first, then the bytes, then a wait for the
// answer. The count must be written before the loop, which uses the same variable as its
// remainder.
asio::awaitable<void> sendOne(std::shared_ptr<SendRun> run, tcp::socket socket, std::uint64_t bytes, std::size_t seed) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(&bytes, sizeof bytes), kUseTuple);
  // Gives the connections different starting points: seed 1 starts at 506,816 and seed 2 at
  // 1,013,632 % 983,040 = 30,592.
  std::size_t offset = (seed * 7919 * 64) % (kPatternSize - kChunk);
  while (!ec && bytes > 0) {
    std::size_t len = std::min<std::uint64_t>(bytes, kChunk);
    std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(run->pattern.data() + offset, len), kUseTuple);
    bytes -= n;
    // 4099 shares no factor with 983,040, so a connection passes through every offset before one
    // repeats.
    offset = (offset + 4099) % (kPatternSize - kChunk);
  }
  char done = 0;
  // Waiting for the answer makes the measured time run until the sink has read everything, not
  // just until the local socket buffers took it.
  if (!ec) std::tie(ec, n) = co_await asio::async_read(socket, asio::buffer(&done, 1), kUseTuple);
  if (ec) {
    std::cerr << "send: " << ec.message() << "\n";
    run->failed = true;
  }
}

int runSend(unsigned short port, std::size_t conns, std::uint64_t mib) {
  asio::io_context ioc(1);
  auto run = std::make_shared<SendRun>();
  run->pattern.resize(kPatternSize);
  std::mt19937_64 rng(42);
  for (auto& c : run->pattern) c = static_cast<char>(rng());

  // Connections are opened before the clock starts, so connecting is not part of the rate.
  std::vector<tcp::socket> sockets;
  for (std::size_t i = 0; i < conns; ++i) {
    tcp::socket socket(ioc);
    boost::system::error_code ec;
    socket.connect(loopback(port), ec);
    if (ec) {
      std::cerr << "send: connect: " << ec.message() << "\n";
      return 1;
    }
    socket.set_option(tcp::no_delay(true));
    sockets.push_back(std::move(socket));
  }
  const std::uint64_t total = mib << 20;
  auto start = Clock::now();
  for (std::size_t i = 0; i < conns; ++i) {
    // The first connection also carries the remainder: 100 MiB over 3 is 34,952,533 bytes each,
    // plus 1 for the first.
    std::uint64_t share = total / conns + (i == 0 ? total % conns : 0);
    asio::co_spawn(ioc, sendOne(run, std::move(sockets[i]), share, i), asio::detached);
  }
  // Returns once no coroutine has work left, that is, when each connection was answered or failed.
  ioc.run();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (run->failed) return 1;
  std::printf("%.1f\n", static_cast<double>(mib) / secs);
  return 0;
}

// ---- hold and wait-ready: blocking sockets, one at a time --------------------------------

// A connected socket to 127.0.0.1:port with a receive time-out, or -1.
int connectTo(unsigned short port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Splits the milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500,000 us. The
  // limit applies to each recv call, not to a whole exchange.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const void* data, std::size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process. A short send is continued by the loop.
    ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// Opens a connection through which a sink answers an empty transfer; -1 when it does not.
int sinkRoundTrip(unsigned short port, std::chrono::milliseconds timeout) {
  int fd = connectTo(port, timeout);
  if (fd < 0) return -1;
  std::uint64_t zero = 0;
  char done = 0;
  // A successful connect alone may only prove that something listens on the port; the answer byte
  // proves that data passes to a sink and back.
  if (!sendAll(fd, &zero, sizeof zero) || ::recv(fd, &done, 1, 0) != 1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool httpOk(unsigned short port, const std::string& host, std::chrono::milliseconds timeout) {
  int fd = connectTo(port, timeout);
  if (fd < 0) return false;
  std::string request = "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  // Just long enough for the version and status code; there is no terminator, hence the memcmp
  // over the exact size.
  char head[12] = {};
  std::size_t got = 0;
  bool sent = sendAll(fd, request.data(), request.size());
  // TCP may deliver the status line in pieces, so reading goes on until 12 bytes are there, the
  // peer ends or the time-out strikes.
  while (sent && got < sizeof head) {
    ssize_t n = ::recv(fd, head + got, sizeof head - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == sizeof head && std::memcmp(head, "HTTP/1.1 200", sizeof head) == 0;
}

int runHold(unsigned short port, std::size_t count) {
  std::vector<int> fds;
  for (std::size_t i = 0; i < count; ++i) {
    int fd = sinkRoundTrip(port, std::chrono::seconds(10));
    if (fd < 0) {
      std::cerr << "hold: connection " << i << " not answered\n";
      return 1;
    }
    fds.push_back(fd);
  }
  // Printed only after every connection was answered, and flushed by endl so that a script reading
  // a pipe can wait for it.
  std::cout << "held " << fds.size() << std::endl;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // sigwait needs the signals blocked. Until this point they keep their default action and simply
  // end the process.
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  int sig = 0;
  sigwait(&stop, &sig);
  for (int fd : fds) ::close(fd);
  return 0;
}

int runWaitReady(double secs, const std::vector<std::string>& targets) {
  auto start = Clock::now();
  // One deadline covers the whole list. It is checked after a failed try, so a target is tried at
  // least once even when the time is already used up.
  auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  constexpr auto kTry = std::chrono::milliseconds(500);
  for (const auto& target : targets) {
    auto first = target.find(':');
    // For "http:18602:web.bench.test" the colons are at 4 and 10, giving port 18602 and the host
    // from index 11. For "tcp:18601" there is no second colon, and substr cuts the oversized
    // length at the end of the text.
    auto second = target.find(':', first + 1);
    std::string kind = target.substr(0, first);
    auto port = static_cast<unsigned short>(std::stoi(target.substr(first + 1, second - first - 1)));
    for (;;) {
      bool ready = false;
      if (kind == "tcp") {
        int fd = sinkRoundTrip(port, kTry);
        ready = fd >= 0;
        if (ready) ::close(fd);
      } else {
        ready = httpOk(port, target.substr(second + 1), kTry);
      }
      if (ready) break;
      if (Clock::now() > deadline) {
        std::cerr << "wait-ready: " << target << " not serving after " << secs << " s\n";
        return 1;
      }
      // Keeps the retries from spinning; the pause also limits how finely the printed time can
      // resolve.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::printf("%.0f\n", std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  return 0;
}

int usage() {
  std::cerr << "usage: tunnel_bench_load sink PORT | send PORT CONNS MIB | hold PORT COUNT | "
               "wait-ready SECS tcp:PORT|http:PORT:HOST...\n";
  // Status 2 marks a wrong command line, while failed runs return 1.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  // Catches numbers that do not parse as well as the exceptions asio throws when the sink cannot
  // open or bind its port.
  try {
    const std::string& mode = args[0];
    // A known mode with the wrong number of arguments matches no branch and ends in usage().
    if (mode == "sink" && args.size() == 2) return runSink(static_cast<unsigned short>(std::stoi(args[1])));
    if (mode == "send" && args.size() == 4) {
      return runSend(static_cast<unsigned short>(std::stoi(args[1])), std::stoul(args[2]), std::stoull(args[3]));
    }
    if (mode == "hold" && args.size() == 3) {
      return runHold(static_cast<unsigned short>(std::stoi(args[1])), std::stoul(args[2]));
    }
    if (mode == "wait-ready" && args.size() >= 3) {
      return runWaitReady(std::stod(args[1]), std::vector<std::string>(args.begin() + 2, args.end()));
    }
  } catch (const std::exception& e) {
    std::cerr << "tunnel_bench_load: " << e.what() << "\n";
    return 1;
  }
  return usage();
}
