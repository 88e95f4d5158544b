#include "engine/net/kcp/kcp_core.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/seeded_bytes.h"

namespace kyr::engine::kcp {
namespace {

using Bytes = std::vector<std::byte>;

void PutLe(Bytes& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::byte>(v >> (8 * i)));
}

// One segment as it goes on the wire; `len` overrides the length field.
Bytes Segment(std::uint32_t conv, std::uint8_t cmd, std::uint32_t sn, std::uint32_t una = 0,
              std::size_t payload = 0, std::uint8_t frg = 0, std::uint16_t wnd = 32,
              std::int64_t len = -1, std::uint32_t ts = 0) {
  Bytes b;
  PutLe(b, conv, 4);
  PutLe(b, cmd, 1);
  PutLe(b, frg, 1);
  PutLe(b, wnd, 2);
  PutLe(b, ts, 4);
  PutLe(b, sn, 4);
  PutLe(b, una, 4);
  PutLe(b, len < 0 ? payload : static_cast<std::uint64_t>(len), 4);
  b.resize(b.size() + payload, std::byte{0x5a});
  return b;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::int32_t Diff(std::uint32_t later, std::uint32_t earlier) { return static_cast<std::int32_t>(later - earlier); }

struct LinkConfig {
  double loss = 0;
  double duplicate = 0;
  std::uint32_t delay_ms = 10;
  std::uint32_t jitter_ms = 0;  // extra random delay, which reorders datagrams
};

// Two cores joined by a simulated lossy link on a fake millisecond clock. Each core reserves
// a few bytes at the front of its datagrams, as the error-correction layer does.
class SimulatedPair {
  LinkConfig link_;
  std::mt19937 rng_;
  std::multimap<std::uint32_t, Bytes> to_a_, to_b_;

 public:
  static constexpr int kReserved = 8;
  static constexpr int kMtu = 1350;

  SimulatedPair(LinkConfig link, unsigned seed)
      : link_(link),
        rng_(seed),
        a(7, [this](std::span<std::byte> d) { Transmit(to_b_, d, true); }),
        b(7, [this](std::span<std::byte> d) { Transmit(to_a_, d, false); }) {
    for (Kcp* k : {&a, &b}) {
      EXPECT_TRUE(k->SetMtu(kMtu));
      EXPECT_TRUE(k->ReserveBytes(kReserved));
    }
  }

  // Advances the clock by one millisecond: delivers what arrived, then flushes whoever is due.
  void Step() {
    ++now;
    Deliver(to_a_, a);
    Deliver(to_b_, b);
    for (Kcp* k : {&a, &b}) {
      if (k->NeedsFlush() && Diff(now, k->Check(now)) >= 0) k->Flush(now);
    }
  }

  std::uint32_t now = 0;
  bool cut = false;  // the link drops everything
  // Command and time of every segment a sent.
  std::vector<std::pair<std::uint8_t, std::uint32_t>> a_segments;
  Kcp a, b;

 private:
  void Transmit(std::multimap<std::uint32_t, Bytes>& queue, std::span<std::byte> d, bool from_a) {
    EXPECT_LE(d.size(), static_cast<std::size_t>(kMtu));
    EXPECT_GT(d.size(), static_cast<std::size_t>(kReserved));
    Bytes body(d.begin() + kReserved, d.end());
    if (from_a) {
      for (std::size_t off = 0; off + kKcpOverhead <= body.size();) {
        a_segments.emplace_back(std::to_integer<std::uint8_t>(body[off + 4]), now);
        std::uint32_t len = 0;
        for (int i = 3; i >= 0; --i) len = (len << 8) | std::to_integer<std::uint32_t>(body[off + 20 + i]);
        off += kKcpOverhead + len;
      }
    }
    if (cut || Chance(link_.loss)) return;
    const int copies = Chance(link_.duplicate) ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      const std::uint32_t jitter = link_.jitter_ms ? rng_() % (link_.jitter_ms + 1) : 0;
      queue.emplace(now + link_.delay_ms + jitter, body);
    }
  }

  void Deliver(std::multimap<std::uint32_t, Bytes>& queue, Kcp& k) {
    while (!queue.empty() && Diff(now, queue.begin()->first) >= 0) {
      Bytes d = std::move(queue.begin()->second);
      queue.erase(queue.begin());
      k.SetNow(now);
      EXPECT_EQ(k.Input(d, true, false), 0);
    }
  }

  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
};

void Configure(Kcp& k, bool stream, int nc, int snd_wnd, int rcv_wnd) {
  k.SetStreamMode(stream);
  k.SetNoDelay(1, 10, 2, nc);
  k.SetWndSize(snd_wnd, rcv_wnd);
}

// Streams a few MiB through links of rising loss (with duplicates and reordering) in writes and
// reads of odd sizes; the bytes arrive intact, loss is repaired partly by fast resend, and the
// pair goes idle once all is acknowledged.
TEST(KcpCore, StreamTransfersIntactOverLossyLinks) {
  struct Case { double loss; int nc; };
  for (const Case c : {Case{0, 1}, Case{0.05, 1}, Case{0.20, 1}, Case{0.05, 0}}) {
    SCOPED_TRACE("loss " + std::to_string(c.loss) + " nc " + std::to_string(c.nc));
    const bool lossy = c.loss > 0;
    SimulatedPair sim({c.loss, lossy ? 0.02 : 0, 10, lossy ? 6u : 0u}, 1234);
    Configure(sim.a, true, c.nc, 128, 128);
    Configure(sim.b, true, c.nc, 128, 128);

    const Bytes data = kyr::test::SeededBytes(3 << 20, 99);
    Bytes got;
    Bytes buf(9000);
    std::mt19937 sizes(5);
    std::size_t sent = 0;
    while (got.size() < data.size() && sim.now < 600000) {
      while (sent < data.size() && sim.a.WaitSnd() < 256) {
        const std::size_t n = std::min<std::size_t>(1 + sizes() % 5000, data.size() - sent);
        ASSERT_EQ(sim.a.Send(std::span(data).subspan(sent, n)), 0);
        sent += n;
      }
      sim.Step();
      for (;;) {
        const int n = sim.b.Recv(std::span(buf).first(1 + sizes() % buf.size()));
        if (n <= 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + n);
      }
    }
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);

    const auto& stats = sim.a.GetStats();
    if (lossy) {
      EXPECT_GT(stats.fast_retransmits, 0u);
    } else {
      EXPECT_EQ(stats.retransmits + stats.fast_retransmits, 0u);
    }
    EXPECT_EQ(sim.a.GetStats().in_errors + sim.b.GetStats().in_errors, 0u);
    EXPECT_FALSE(sim.a.Dead());

    for (int i = 0; i < 2000; ++i) sim.Step();
    EXPECT_FALSE(sim.a.NeedsFlush());
    EXPECT_FALSE(sim.b.NeedsFlush());
    EXPECT_EQ(sim.a.WaitSnd(), 0);
  }
}

// Messages of up to 40 segments (more than the receive window of 32) arrive whole and in order;
// a buffer too small for the next message is refused without losing it.
TEST(KcpCore, MessagesArriveWholeOverLossyLinks) {
  for (const double loss : {0.0, 0.05, 0.20}) {
    SCOPED_TRACE("loss " + std::to_string(loss));
    SimulatedPair sim({loss, loss > 0 ? 0.02 : 0, 10, loss > 0 ? 6u : 0u}, 77);
    Configure(sim.a, false, 1, 32, 32);
    Configure(sim.b, false, 1, 32, 32);

    std::mt19937 rng(3);
    std::vector<Bytes> messages;
    for (int i = 0; i < 150; ++i) {
      messages.push_back(kyr::test::SeededBytes(1 + rng() % (40 * sim.a.Mss()), static_cast<unsigned>(i)));
    }
    messages.push_back(Bytes(sim.a.Mss()));  // exactly one segment
    std::size_t next_send = 0, next_recv = 0;
    Bytes buf(41 * sim.a.Mss());
    while (next_recv < messages.size() && sim.now < 600000) {
      while (next_send < messages.size() && sim.a.WaitSnd() < 64) {
        ASSERT_EQ(sim.a.Send(messages[next_send++]), 0);
      }
      sim.Step();
      for (;;) {
        const int size = sim.b.PeekSize();
        if (size < 0) break;
        ASSERT_EQ(size, static_cast<int>(messages[next_recv].size()));
        if (size > 1) {
          ASSERT_EQ(sim.b.Recv(std::span(buf).first(size - 1)), -3);
        }
        const int n = sim.b.Recv(buf);
        ASSERT_EQ(n, size);
        ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + n, messages[next_recv].begin()));
        ++next_recv;
      }
    }
    EXPECT_EQ(next_recv, messages.size());
  }
}

TEST(KcpCore, RefusesMessagesOfMoreThan255Segments) {
  Kcp k(1, [](std::span<std::byte>) {});
  EXPECT_EQ(k.Send(Bytes(255 * k.Mss())), 0);
  EXPECT_LT(k.Send(Bytes(255 * k.Mss() + 1)), 0);
  k.SetStreamMode(true);  // a stream has no such limit
  EXPECT_EQ(k.Send(Bytes(300 * k.Mss())), 0);
}

// The receiver stops reading: the sender probes the closed window at growing intervals (7 s
// growing by half up to 120 s), and resumes as soon as the receiver reads again.
TEST(KcpCore, ProbesClosedWindowAndResumesWhenReaderReturns) {
  SimulatedPair sim({}, 1);
  Configure(sim.a, true, 1, 32, 32);
  Configure(sim.b, true, 1, 32, 32);
  const Bytes data = kyr::test::SeededBytes(200 * 1024, 4);
  ASSERT_EQ(sim.a.Send(data), 0);
  while (sim.now < 600000) sim.Step();

  std::vector<std::uint32_t> probes;
  std::uint32_t last_push = 0;
  for (auto [cmd, at] : sim.a_segments) {
    if (cmd == kCmdWask) probes.push_back(at);
    if (cmd == kCmdPush) last_push = at;
  }
  ASSERT_GE(probes.size(), 6u);
  EXPECT_LT(last_push, 1000u);
  EXPECT_NEAR(static_cast<double>(probes[0] - last_push), 7000, 100);
  EXPECT_NEAR(static_cast<double>(probes[1] - probes[0]), 10500, 20);
  std::uint32_t gap = 7000;
  for (std::size_t i = 1; i < probes.size(); ++i) {
    const std::uint32_t next = probes[i] - probes[i - 1];
    EXPECT_GE(next + 20, gap);
    EXPECT_LE(next, 120000u + 20);
    gap = next;
  }
  EXPECT_NEAR(static_cast<double>(gap), 120000, 20);

  // Reading reopens the window; the receiver says so without waiting for the next probe.
  Bytes got, buf(4096);
  const std::uint32_t start = sim.now;
  while (got.size() < data.size() && sim.now - start < 5000) {
    sim.Step();
    for (int n; (n = sim.b.Recv(buf)) > 0;) got.insert(got.end(), buf.begin(), buf.begin() + n);
  }
  EXPECT_TRUE(got == data);
  EXPECT_LT(sim.now - start, 2000u);
}

TEST(KcpCore, LinkTurnsDeadWhenPeerVanishes) {
  for (const int nodelay : {0, 1}) {
    SimulatedPair sim({}, 2);
    sim.a.SetNoDelay(nodelay, 10, 2, 1);
    ASSERT_EQ(sim.a.Send(kyr::test::SeededBytes(5000, 1)), 0);
    for (int i = 0; i < 200; ++i) sim.Step();
    EXPECT_FALSE(sim.a.Dead());
    ASSERT_EQ(sim.a.Send(kyr::test::SeededBytes(100, 2)), 0);
    sim.cut = true;
    while (!sim.a.Dead() && sim.now < 300000) sim.Step();
    EXPECT_TRUE(sim.a.Dead()) << "nodelay " << nodelay;
    EXPECT_GE(sim.a.GetStats().retransmits, kDeadLink - 1);
  }
}

// Datagrams from the network are untrusted: each fault is refused and counted, what came
// before it is kept, and nothing outside the receive window is stored.
TEST(KcpCore, RefusesMalformedDatagrams) {
  constexpr std::uint32_t kConv = 0x01020304;
  const Bytes push0 = Segment(kConv, kCmdPush, 0, 0, 10);
  struct Case {
    std::string name;
    Bytes datagram;
    int result;
    int ready;  // PeekSize afterwards
  };
  const std::vector<Case> cases = {
      {"empty", {}, -2, -1},
      {"short header", Bytes(23), -2, -1},
      {"other conversation", Segment(kConv + 1, kCmdPush, 0, 0, 10), -1, -1},
      {"length beyond datagram", Segment(kConv, kCmdPush, 0, 0, 10, 0, 32, 11), -2, -1},
      {"huge length", Segment(kConv, kCmdPush, 0, 0, 10, 0, 32, 0xffffffff), -2, -1},
      {"unknown command", Segment(kConv, 80, 0), -3, -1},
      {"trailing bytes after a segment", Concat(push0, Bytes(5)), -2, 10},
      {"unknown command after a segment", Concat(push0, Segment(kConv, 99, 1)), -3, 10},
      {"sn beyond window", Segment(kConv, kCmdPush, 32, 0, 10), 0, -1},
      {"sn far beyond window", Segment(kConv, kCmdPush, 0x80000000u, 0, 10), 0, -1},
      {"una beyond what was sent", Segment(kConv, kCmdAck, 0, 5), -1, -1},
      {"ack for a segment never sent", Segment(kConv, kCmdAck, 3), 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int outputs = 0;
    Kcp k(kConv, [&](std::span<std::byte>) { ++outputs; });
    k.SetStreamMode(true);
    EXPECT_EQ(k.Input(c.datagram, true, false), c.result);
    EXPECT_EQ(k.GetStats().in_errors, 1u);
    EXPECT_EQ(k.PeekSize(), c.ready);
    EXPECT_EQ(k.NeedsFlush(), c.ready >= 0);  // only a kept segment is acknowledged
  }
}

// A flood over the whole sequence space stores only the receive window: when the missing
// first segment arrives, exactly a window of data becomes ready.
TEST(KcpCore, ReceiveBufferHoldsAtMostTheWindow) {
  constexpr std::uint32_t kConv = 9;
  Kcp k(kConv, [](std::span<std::byte>) {});
  k.SetStreamMode(true);
  k.SetWndSize(32, 16);
  for (std::uint32_t sn = 1; sn < 5000; ++sn) k.Input(Segment(kConv, kCmdPush, sn, 0, 100), true, false);
  EXPECT_EQ(k.PeekSize(), -1);
  EXPECT_EQ(k.Input(Segment(kConv, kCmdPush, 0, 0, 100), true, false), 0);
  EXPECT_EQ(k.PeekSize(), 16 * 100);
}

// A peer advertising an absurd window still gets no more than our send window in flight, and
// huge fragment counts never complete a message.
TEST(KcpCore, PeerWindowAndFragmentCountAreBounded) {
  constexpr std::uint32_t kConv = 3;
  int segments = 0;
  Kcp sender(kConv, [&](std::span<std::byte> d) { segments += static_cast<int>(d.size() / (kKcpOverhead + 100)); });
  sender.SetStreamMode(true);
  sender.SetNoDelay(1, 10, 2, 1);
  sender.SetWndSize(8, 32);
  ASSERT_EQ(sender.Input(Segment(kConv, kCmdWins, 0, 0, 0, 0, 0xffff), true, false), 0);
  sender.SetMtu(kKcpOverhead + 100);
  ASSERT_EQ(sender.Send(Bytes(100 * 100)), 0);
  sender.Flush(0);
  EXPECT_EQ(segments, 8);

  Kcp receiver(kConv, [](std::span<std::byte>) {});
  for (std::uint32_t sn = 0; sn < 31; ++sn) {
    ASSERT_EQ(receiver.Input(Segment(kConv, kCmdPush, sn, 0, 10, 255), true, false), 0);
  }
  EXPECT_EQ(receiver.PeekSize(), -1);
  Bytes buf(100000);
  EXPECT_LT(receiver.Recv(buf), 0);
}

// The exact bytes of a segment: reserved prefix, then conv, cmd, frg, wnd, ts, sn, una and
// len, little-endian, then the data; and the same bytes read back by another core.
TEST(KcpCore, EncodesKnownSegment) {
  Bytes out;
  Kcp k(0x11223344, [&](std::span<std::byte> d) { out.assign(d.begin(), d.end()); });
  ASSERT_TRUE(k.ReserveBytes(3));
  k.SetNoDelay(0, 100, 0, 1);
  const Bytes hi = {std::byte{'h'}, std::byte{'i'}};
  ASSERT_EQ(k.Send(hi), 0);
  k.Flush(0x0a0b0c0d);
  const std::vector<int> want = {0, 0, 0,                    // reserved
                                 0x44, 0x33, 0x22, 0x11,     // conv
                                 81, 0, 32, 0,               // cmd, frg, wnd
                                 0x0d, 0x0c, 0x0b, 0x0a,     // ts
                                 0, 0, 0, 0, 0, 0, 0, 0,     // sn, una
                                 2, 0, 0, 0, 'h', 'i'};      // len, data
  ASSERT_EQ(out.size(), want.size());
  for (std::size_t i = 3; i < want.size(); ++i) EXPECT_EQ(std::to_integer<int>(out[i]), want[i]) << "byte " << i;

  Kcp peer(0x11223344, [](std::span<std::byte>) {});
  ASSERT_EQ(peer.Input(std::span(out).subspan(3), true, false), 0);
  Bytes buf(10);
  ASSERT_EQ(peer.Recv(buf), 2);
  EXPECT_EQ(buf[0], std::byte{'h'});
}

// Rebuilt datagrams do not feed the round-trip estimate: a very late acknowledgement stretches
// the retransmission time-out only when it arrived regularly. ack_no_delay answers at once.
TEST(KcpCore, RoundTripSamplesAndImmediateAcks) {
  for (const bool regular : {true, false}) {
    SCOPED_TRACE(regular ? "regular" : "rebuilt");
    Bytes last;
    std::vector<std::uint32_t> sent_at;
    std::uint32_t now = 1000;
    Kcp a(5, [&](std::span<std::byte> d) {
      last.assign(d.begin(), d.end());
      if (std::to_integer<int>(d[4]) == kCmdPush) sent_at.push_back(now);
    });
    a.SetNoDelay(0, 10, 0, 1);  // default time-out 200 ms
    ASSERT_EQ(a.Send(Bytes(10)), 0);
    a.Flush(now);
    const Bytes push = last;

    Bytes ack;
    Kcp b(5, [&](std::span<std::byte> d) { ack.assign(d.begin(), d.end()); });
    ASSERT_EQ(b.Input(push, true, true), 0);
    ASSERT_FALSE(ack.empty());  // acknowledged within Input

    now += 5000;
    a.SetNow(now);
    ASSERT_EQ(a.Input(ack, regular, false), 0);
    ASSERT_EQ(a.WaitSnd(), 0);

    sent_at.clear();
    ASSERT_EQ(a.Send(Bytes(10)), 0);
    for (; now < 40000 && sent_at.size() < 2; ++now) a.Flush(now);
    ASSERT_EQ(sent_at.size(), 2u);
    if (regular) {
      EXPECT_GT(sent_at[1] - sent_at[0], 5000u);
    } else {
      EXPECT_EQ(sent_at[1] - sent_at[0], 200u);
    }
  }

  Bytes ack;
  Kcp b(5, [&](std::span<std::byte> d) { ack.assign(d.begin(), d.end()); });
  ASSERT_EQ(b.Input(Segment(5, kCmdPush, 0, 0, 4), true, false), 0);
  EXPECT_TRUE(ack.empty());  // waits for the next flush
  EXPECT_TRUE(b.NeedsFlush());
}

// Scheduling: a fresh core is due at once; with only a segment in flight the next flush is the
// earlier of its resend time and one interval; once acknowledged neither side needs a flush.
TEST(KcpCore, CheckAndNeedsFlushFollowPendingWork) {
  Bytes to_b, to_a;
  Kcp a(1, [&](std::span<std::byte> d) { to_b.assign(d.begin(), d.end()); });
  Kcp b(1, [&](std::span<std::byte> d) { to_a.assign(d.begin(), d.end()); });
  a.SetNoDelay(0, 100, 0, 1);  // time-out 200 ms
  EXPECT_FALSE(a.NeedsFlush());
  EXPECT_EQ(a.Check(500), 500u);

  a.Flush(500);
  EXPECT_TRUE(to_b.empty());
  ASSERT_EQ(a.Send(Bytes(10)), 0);
  EXPECT_TRUE(a.NeedsFlush());
  EXPECT_EQ(a.Check(550), 600u);  // queued data waits for the next regular flush

  EXPECT_EQ(a.Flush(1000), 100u);
  ASSERT_FALSE(to_b.empty());
  EXPECT_TRUE(a.NeedsFlush());
  EXPECT_EQ(a.Check(1000), 1100u);
  EXPECT_EQ(a.Check(1150), 1200u);
  EXPECT_EQ(a.Check(1250), 1250u);

  ASSERT_EQ(b.Input(to_b, true, false), 0);
  EXPECT_TRUE(b.NeedsFlush());
  b.Flush(1010);
  EXPECT_FALSE(b.NeedsFlush());
  a.SetNow(1020);
  ASSERT_EQ(a.Input(to_a, true, false), 0);
  EXPECT_FALSE(a.NeedsFlush());
  EXPECT_FALSE(b.NeedsFlush());
}

}  // namespace
}  // namespace kyr::engine::kcp
