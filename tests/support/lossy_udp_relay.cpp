/*
 * Relays datagrams between loopback clients and one server on a single thread, deciding the fate
 * of each with draws from one seeded generator. The constructor opens both sockets and the stop
 * pipe before it starts the thread, so run() finds its descriptors already set. The destructor
 * writes to the pipe, joins, and only then closes the descriptors. The counters and the cut switch
 * are atomics because the test's thread uses them while the relay runs.
 */
#include "support/lossy_udp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <vector>

namespace kyr::test {

namespace {

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int UdpSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("relay: socket");
  const int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return fd;
}

}  // namespace

LossyUdpRelay::LossyUdpRelay(std::uint16_t server_port, LinkFaults faults) : faults_(faults) {
  front_ = UdpSocket();
  auto any = Loopback(0);
  if (::bind(front_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) throw std::runtime_error("relay: bind");
  // Binding to port 0 let the kernel choose a free port, so it has to be read back before Port()
  // can tell clients where to send.
  socklen_t len = sizeof any;
  ::getsockname(front_, reinterpret_cast<sockaddr*>(&any), &len);
  port_ = ntohs(any.sin_port);
  back_ = UdpSocket();
  auto server = Loopback(server_port);
  if (::connect(back_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
    throw std::runtime_error("relay: connect");
  if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("relay: pipe");
  thread_ = std::thread([this] { run(); });
}

LossyUdpRelay::~LossyUdpRelay() {
  (void)!::write(stop_[1], "x", 1);
  thread_.join();
  for (int fd : {front_, back_, stop_[0], stop_[1]}) ::close(fd);
}

void LossyUdpRelay::run() {
  // Both directions share this generator, so a seed repeats its faults only when datagrams arrive
  // in the same order.
  std::mt19937 rng(faults_.seed);
  std::uniform_real_distribution<double> coin(0, 1);
  std::optional<sockaddr_in> client;
  // One held-back datagram per direction (0: to the server, 1: to the client).
  std::vector<char> held[2];
  bool holding[2] = {false, false};
  std::vector<char> buf(65536);

  auto send = [&](int dir, const char* data, std::size_t n) {
    if (dir == 0) {
      (void)!::send(back_, data, n, MSG_DONTWAIT);
    } else if (client) {
      (void)!::sendto(front_, data, n, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&*client), sizeof *client);
    }
    ++forwarded_;
  };
  auto pass = [&](int dir, std::size_t n) {
    if (cut_ || coin(rng) < faults_.loss) {
      ++dropped_;
      return;
    }
    // Each direction has one slot, and there is no timer: a held datagram waits until a later one
    // the same way survives the loss draw. If 1 is held, 2 goes out first and then releases it,
    // giving 2, 1, 3.
    if (!holding[dir] && coin(rng) < faults_.reorder) {
      held[dir].assign(buf.data(), buf.data() + n);
      holding[dir] = true;
      return;
    }
    send(dir, buf.data(), n);
    if (coin(rng) < faults_.duplicate) send(dir, buf.data(), n);
    if (holding[dir]) {
      send(dir, held[dir].data(), held[dir].size());
      holding[dir] = false;
    }
  };

  for (;;) {
    pollfd fds[3] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[2].revents) return;
    if (fds[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      // A zero-length datagram is valid in UDP, so n == 0 is relayed too; only errors are skipped.
      const ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) {
        client = from;
        pass(0, static_cast<std::size_t>(n));
      }
    }
    if (fds[1].revents & POLLIN) {
      const ssize_t n = ::recv(back_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n >= 0) pass(1, static_cast<std::size_t>(n));
    }
  }
}

}  // namespace kyr::test
