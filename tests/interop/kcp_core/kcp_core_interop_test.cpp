// Our KCP core against the reference Go KCP, over UDP on the loopback, with loss on both sides.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "engine/net/kcp/kcp_core.h"
#include "support/output_process.h"
#include "support/seeded_bytes.h"

namespace kyr::engine::kcp {
namespace {

using Bytes = std::vector<std::byte>;
// Goes both to the reference peer's command line and to our core; KCP segments carry this number,
// so the two ends must agree on it.
constexpr std::uint32_t kConv = 4242;

// Keeps only the low 32 bits, so the value wraps after about 49.7 days of uptime and must be
// compared by signed difference, as Poll does.
std::uint32_t NowMs() {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// A core on a UDP socket connected to the reference peer, which echoes every message back.
class EchoPeer {
 public:
  // The output callback reads fd_ when it is called, not when it is made, so kcp_ can be built
  // while fd_ is still -1. Nothing may be sent before the socket is opened in the body.
  EchoPeer(int loss_percent, bool stream)
      : process_(std::string(KYR_KCP_CORE_PEER) + " echo " + std::to_string(kConv) + " " +
                 std::to_string(loss_percent)),
        loss_(loss_percent),
        kcp_(kConv, [this](std::span<std::byte> d) { ::send(fd_, d.data(), d.size(), 0); }) {
    // The peer prints its UDP port as its first line, and this read waits for it.
    const int port = std::stoi(process_.ReadLine());
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting a UDP socket fixes its destination, so the output callback can use send without
    // an address, and recv delivers only datagrams that come from the peer.
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    kcp_.SetStreamMode(stream);
    kcp_.SetNoDelay(1, 10, 2, 1);
    // Windows count segments. The largest test message is 100 segments, so all its fragments fit
    // in one window.
    kcp_.SetWndSize(256, 256);
  }
  ~EchoPeer() {
    ::close(fd_);
    // A nonzero result from the peer fails the test even if the echoed data matched.
    EXPECT_EQ(process_.Wait(), 0);
  }

  Kcp& Core() { return kcp_; }

  // Waits up to 5 ms for datagrams, feeds them in and flushes when due.
  void Poll() {
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, 5);
    Bytes buf(65536);
    for (;;) {
      // The wait was done by poll, so this read must not block; the loop drains what has queued up
      // and ends at the first empty read.
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      // Drops incoming datagrams to imitate loss: with loss_ at 10, remainders 0 to 9 out of 100
      // are discarded, and with 0 none are.
      if (static_cast<int>(rng_() % 100) < loss_) continue;
      // Input takes no time argument, so the core's clock is set just before it.
      kcp_.SetNow(NowMs());
      EXPECT_EQ(kcp_.Input(std::span(buf).first(static_cast<std::size_t>(n)), true, false), 0);
    }
    const std::uint32_t now = NowMs();
    // The signed difference keeps the due test right across the 32-bit wrap: with now at 5 and a
    // due time of 0xFFFFFFFB the result is 10, so the flush is due.
    if (kcp_.NeedsFlush() && static_cast<std::int32_t>(now - kcp_.Check(now)) >= 0) kcp_.Flush(now);
  }

 private:
  kyr::test::OutputProcess process_;
  int loss_;
  std::mt19937 rng_{9};
  int fd_ = -1;
  Kcp kcp_;
};

TEST(KcpCoreInterop, MessagesEchoThroughReferenceKcp) {
  for (const int loss : {0, 10}) {
    SCOPED_TRACE("loss " + std::to_string(loss));
    EchoPeer peer(loss, false);
    Kcp& k = peer.Core();
    std::mt19937 rng(1);
    std::vector<Bytes> messages;
    // Sizes run from 1 byte to 100 full segments, and the index as seed gives each message its own
    // content, so a reordered echo is noticed.
    for (int i = 0; i < 150; ++i) messages.push_back(kyr::test::SeededBytes(1 + rng() % (100 * k.Mss()), static_cast<unsigned>(i)));
    std::size_t sent = 0, echoed = 0;
    Bytes buf(256 * k.Mss());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (echoed < messages.size() && std::chrono::steady_clock::now() < deadline) {
      while (sent < messages.size() && k.WaitSnd() < 256) ASSERT_EQ(k.Send(messages[sent++]), 0);
      peer.Poll();
      // A negative result means that no complete message is ready yet.
      for (int n; (n = k.Recv(buf)) >= 0; ++echoed) {
        // One Poll can yield several messages, so the index is checked here before
        // messages[echoed] is read.
        ASSERT_LT(echoed, messages.size());
        ASSERT_EQ(static_cast<std::size_t>(n), messages[echoed].size());
        ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + n, messages[echoed].begin()));
      }
    }
    EXPECT_EQ(echoed, messages.size());
    EXPECT_EQ(k.GetStats().in_errors, 0u);
  }
}

// In stream mode every segment is a message of its own to the reference, so the echo is the
// same byte stream.
TEST(KcpCoreInterop, StreamEchoesThroughReferenceKcp) {
  EchoPeer peer(5, true);
  Kcp& k = peer.Core();
  const Bytes data = kyr::test::SeededBytes(4 << 20, 3);
  Bytes got, buf(7000);
  std::size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (got.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
    while (sent < data.size() && k.WaitSnd() < 256) {
      // Chunks of 3000 bytes end at 304: 4194304 is 1398 full chunks and a rest, so the last Send
      // is a short one.
      const std::size_t n = std::min<std::size_t>(3000, data.size() - sent);
      ASSERT_EQ(k.Send(std::span(data).subspan(sent, n)), 0);
      sent += n;
    }
    peer.Poll();
    for (int n; (n = k.Recv(buf)) > 0;) got.insert(got.end(), buf.begin(), buf.begin() + n);
  }
  // Checked first, so that a run stopped by the deadline reports how many bytes arrived.
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

}  // namespace
}  // namespace kyr::engine::kcp
