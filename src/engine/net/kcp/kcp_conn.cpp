/*
 * Ties the KCP core and the optional parity coding to a datagram sink and offers them as coroutine
 * reads and writes. Incoming datagrams, scheduler ticks and user calls take the session's mutex,
 * change the core, then wake waiters and plan the next flush from what the core reports. Output
 * runs the other way: a flush in the core calls back into Private::output, still under the mutex,
 * which encodes and sends. A waiting Read or Write holds no lock and checks the state again after
 * waking, so a spurious wake is harmless.
 */
#include "engine/net/kcp/kcp_conn.h"

#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <random>

#include "engine/io/errors.h"
#include "engine/net/kcp/datagram_socket.h"
#include "engine/net/kcp/update_scheduler.h"
#include "engine/net/kcp/wire_bytes.h"

namespace kyr::engine::kcp {

namespace {

using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The channels hold one pending wake. When that slot is taken try_send fails and nothing is lost,
// because the wake already waiting makes the waiter look at the current state.
void Wake(WakeChannel& ch) { ch.try_send(boost::system::error_code{}); }

bool Expired(Deadline d) { return d != kNoDeadline && std::chrono::steady_clock::now() >= d; }

Addr UdpAddr(const UdpEndpoint& e) {
  const auto host = e.address().to_string();
  const auto port = std::to_string(e.port());
  return Addr{"udp", e.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port};
}

// Zero is drawn again because a conv of 0 in the settings means "choose one" in OverSocket.
std::uint32_t RandomConv() {
  std::random_device rd;
  std::uint32_t conv = 0;
  while (conv == 0) conv = rd();
  return conv;
}

Error DeadLinkError() { return Error("kcp: the peer stopped acknowledging (dead link)", StdCode(asio::error::timed_out)); }

}  // namespace

// The cast keeps the low 32 bits, so which of two values is later follows from their signed
// difference, as planFlush computes it, and not from a plain comparison.
std::uint32_t NowMs() {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The state behind one session. The core's output callback captures `this`, so the object must
// stay at one address; KcpConn holds it by unique_ptr for its whole life.
struct KcpConn::Private {
  Private(asio::any_io_executor executor, std::shared_ptr<DatagramSink> s, const UdpEndpoint& r, std::uint32_t conv,
          const KcpSettings& st)
      : ex(std::move(executor)),
        sink(std::move(s)),
        remote(r),
        settings(st),
        fec(st.data_shards > 0 && st.parity_shards > 0),
        kcp(conv, [this](std::span<std::byte> datagram) { output(datagram); }),
        read_wake(ex, 1),
        write_wake(ex, 1) {
    // The core leaves the reserved bytes free at the front of its datagrams, and the encoder
    // writes its header there. They come off the segment size, so header and segment still fit one
    // mtu.
    if (fec) {
      encoder.emplace(st.data_shards, st.parity_shards);
      decoder.emplace(st.data_shards, st.parity_shards);
      kcp.ReserveBytes(static_cast<int>(kFecHeaderSizePlus2));
    }
    kcp.SetNoDelay(st.nodelay, st.interval_ms, st.resend, st.no_congestion_control);
    kcp.SetWndSize(st.send_window, st.receive_window);
    kcp.SetMtu(st.mtu);
    kcp.SetStreamMode(st.stream_mode);
  }

  // Called by the core, under mu.
  void output(std::span<std::byte> datagram) {
    if (!encoder) {
      sink->Send(datagram, remote);
      ++stats.datagrams_out;
      return;
    }
    // Coding fills in the datagram's header, so it comes before sending.
    const auto parity = encoder->Encode(datagram);
    sink->Send(datagram, remote);
    ++stats.datagrams_out;
    for (const auto& p : parity) {
      sink->Send(p, remote);
      ++stats.datagrams_out;
    }
  }

  // Under mu: what the core's state asks of waiting readers and writers.
  void notifyLocked() {
    // PeekSize gives -1 for a message with segments still to come, so a reader is not woken for a
    // part of one.
    if (kcp.PeekSize() > 0) Wake(read_wake);
    if (writable()) Wake(write_wake);
  }
  // Tested before a Write and not during it: a Write let in just below the limit queues its whole
  // buffer, so the backlog can pass the send window.
  bool writable() const { return kcp.WaitSnd() < static_cast<int>(kcp.SendWindow()); }

  // Under mu: asks the scheduler to flush `self` at `want`, unless a flush is planned no later.
  void planFlush(const std::shared_ptr<KcpConn>& self, std::uint32_t want) {
    // With a flush planned at 500, a want of 520 changes nothing, while 480 makes a second entry
    // and queued_due becomes 480. The entry at 500 still fires later, and OnTick ignores it
    // because the times differ. The signed difference keeps this right when the clock wraps.
    if (queued_due != 0 && static_cast<std::int32_t>(want - queued_due) >= 0) return;
    if (want == 0) want = 1;  // 0 means "none planned"
    queued_due = want;
    UpdateScheduler::Of(ex).Schedule(self, want);
  }

  // Under mu: ends the session with `error` (the first failure wins).
  void failLocked(Error error) {
    // Both sides are woken since each has to report the failure. Read still hands out data that is
    // ready before it does so.
    if (failure) return;
    failure = std::move(error);
    Wake(read_wake);
    Wake(write_wake);
  }

  // Replaces the deadline of one direction, under mu. The immediate wake makes a waiter test the
  // new deadline instead of sleeping on under the old one. The handler keeps a weak owner, so a
  // distant deadline does not keep the session alive, and `ch`, which lives inside that session,
  // is touched only once the lock succeeds.
  void armDeadline(std::unique_ptr<asio::steady_timer>& timer, Deadline d, WakeChannel& ch,
                   std::weak_ptr<KcpConn> owner) {
    if (!timer) timer = std::make_unique<asio::steady_timer>(ex);
    timer->cancel();
    Wake(ch);
    if (d == kNoDeadline) return;
    timer->expires_at(d);
    timer->async_wait([owner = std::move(owner), &ch](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = owner.lock()) Wake(ch);
    });
  }

  // Members are initialised in declaration order, and the wake channels at the end are built from
  // ex, so ex has to stay above them.
  asio::any_io_executor ex;
  std::shared_ptr<DatagramSink> sink;
  UdpEndpoint remote;
  KcpSettings settings;
  const bool fec;

  mutable std::mutex mu;
  Kcp kcp;
  std::optional<FecEncoder> encoder;
  std::optional<FecDecoder> decoder;
  std::optional<Error> failure;
  bool closed = false;
  // The due time of the scheduler entry that counts (0: none).
  std::uint32_t queued_due = 0;
  KcpConnStats stats;
  Deadline read_deadline = kNoDeadline;
  Deadline write_deadline = kNoDeadline;
  std::unique_ptr<asio::steady_timer> read_timer;
  std::unique_ptr<asio::steady_timer> write_timer;
  WakeChannel read_wake;
  WakeChannel write_wake;
};

KcpConn::KcpConn(asio::any_io_executor executor, std::shared_ptr<DatagramSink> sink, const UdpEndpoint& remote,
                 std::uint32_t conv, const KcpSettings& settings)
    : p_(std::make_unique<Private>(std::move(executor), std::move(sink), remote, conv, settings)) {}

// After a Close this is the second Detach for the same session, so a sink has to accept the
// repeat.
KcpConn::~KcpConn() {
  p_->sink->Detach(p_->remote, this);
}

Result<std::shared_ptr<KcpConn>> KcpConn::OverSocket(asio::ip::udp::socket socket, bool connected,
                                                      const UdpEndpoint& remote, const KcpSettings& settings) {
  // Taken before the socket is moved into its owner on the next line.
  auto ex = socket.get_executor();
  auto owned = OwnedDatagramSocket::Make(std::move(socket), connected, settings);
  if (!owned) return Fail(owned.error());
  const std::uint32_t conv = settings.conv != 0 ? settings.conv : RandomConv();
  auto conn = std::shared_ptr<KcpConn>(new KcpConn(ex, *owned, remote, conv, settings));
  (*owned)->Start([weak = std::weak_ptr<KcpConn>(conn)](std::span<const std::byte> datagram, const UdpEndpoint& from) {
    // The session owns the socket object through its sink, so a strong reference in this handler
    // could close a cycle and keep both alive.
    auto self = weak.lock();
    if (!self) return false;
    // InputDatagram locks mu itself and the mutex is not recursive, so only the other branch locks
    // here.
    if (from == self->p_->remote) {
      self->InputDatagram(datagram);
    } else {
      std::lock_guard lock(self->p_->mu);
      ++self->p_->stats.datagrams_dropped;
    }
    return true;
  });
  return conn;
}

std::shared_ptr<KcpConn> KcpConn::ForListener(asio::any_io_executor executor, std::shared_ptr<DatagramSink> sink,
                                              const UdpEndpoint& remote, std::uint32_t conv,
                                              const KcpSettings& settings) {
  return std::shared_ptr<KcpConn>(new KcpConn(std::move(executor), std::move(sink), remote, conv, settings));
}

void KcpConn::InputDatagram(std::span<const std::byte> datagram) {
  auto& p = *p_;
  std::lock_guard lock(p.mu);
  if (p.closed || p.failure) return;
  ++p.stats.datagrams_in;
  const std::uint32_t now = NowMs();
  int refused = 0;
  const std::uint16_t type = datagram.size() >= kFecHeaderSize ? GetU16(datagram.data() + 4) : 0;
  // A datagram whose type field matches neither value goes to the core as plain KCP, even with
  // coding on.
  if (p.fec && (type == kFecTypeData || type == kFecTypeParity)) {
    if (datagram.size() < kFecHeaderSizePlus2) {
      ++p.stats.datagrams_dropped;
      return;
    }
    // Data shards go to the decoder too, since it needs them to rebuild missing ones. Rebuilt
    // datagrams are passed as not regular, which keeps their old window and timestamps out of the
    // core's estimates; parity itself never reaches the core.
    p.decoder->Decode(datagram, now, [&](std::span<const std::byte> rebuilt) {
      if (p.kcp.Input(rebuilt, false, p.settings.ack_no_delay) != 0) ++refused;
    });
    if (type == kFecTypeData &&
        p.kcp.Input(datagram.subspan(kFecHeaderSizePlus2), true, p.settings.ack_no_delay) != 0)
      ++refused;
  } else if (p.kcp.Input(datagram, true, p.settings.ack_no_delay) != 0) {
    ++refused;
  }
  if (refused) p.stats.datagrams_dropped += refused;
  // Input may flush by itself when the window slides, and that flush can be the one that declares
  // the link dead.
  if (p.kcp.Dead()) p.failLocked(DeadLinkError());
  p.notifyLocked();
  if (p.kcp.NeedsFlush()) p.planFlush(shared_from_this(), p.kcp.Check(now));
}

std::uint32_t KcpConn::OnTick(std::uint32_t now_ms, std::uint32_t due_ms) {
  auto& p = *p_;
  std::lock_guard lock(p.mu);
  if (p.closed || p.failure) {
    p.queued_due = 0;
    return 0;
  }
  // A stale entry: an earlier one was made since, or the session has no flush to do.
  if (p.queued_due == 0 || due_ms != p.queued_due) return 0;
  p.kcp.Flush(now_ms);
  if (p.kcp.Dead()) {
    p.failLocked(DeadLinkError());
    p.queued_due = 0;
    return 0;
  }
  p.notifyLocked();
  // The returned time is stored first, so the entry the scheduler makes for it matches queued_due
  // at the next tick.
  p.queued_due = p.kcp.NeedsFlush() ? p.kcp.Check(now_ms) : 0;
  if (p.queued_due == now_ms) ++p.queued_due;  // never spin within one millisecond
  return p.queued_due;
}

asio::awaitable<Result<std::size_t>> KcpConn::Read(std::span<std::byte> buf) {
  auto self = shared_from_this();
  auto& p = *p_;
  for (;;) {
    {
      // The order of the checks decides what a reader sees: after Close nothing more is delivered,
      // but data that is ready comes before a failure or an expired deadline.
      std::lock_guard lock(p.mu);
      if (p.closed) co_return Fail(ClosedConnError());
      const int n = p.kcp.Recv(buf);
      if (n > 0) {
        // Reading may have opened the receive window: the next flush tells the peer.
        if (p.kcp.NeedsFlush()) p.planFlush(self, p.kcp.Check(NowMs()));
        co_return static_cast<std::size_t>(n);
      }
      if (p.failure) co_return Fail(*p.failure);
      if (Expired(p.read_deadline)) co_return Fail(TimeoutError());
    }
    // Waits with mu released. A wake sent between the unlock and this call stays in the channel's
    // slot, so it is not missed.
    co_await p.read_wake.async_receive(kUseTuple);
  }
}

asio::awaitable<Result<std::size_t>> KcpConn::Write(std::span<const std::byte> buf) {
  auto self = shared_from_this();
  auto& p = *p_;
  for (;;) {
    {
      std::lock_guard lock(p.mu);
      if (p.closed) co_return Fail(ClosedConnError());
      if (p.failure) co_return Fail(*p.failure);
      if (Expired(p.write_deadline)) co_return Fail(TimeoutError());
      if (p.writable()) {
        const std::size_t mss = p.kcp.Mss();
        // Pieces of at most one mss keep each Send within one new segment, far from the core's
        // limit on message length. With an mss of 1000, 2500 bytes go in as 1000, 1000 and 500; in
        // message mode these are three messages.
        for (auto rest = buf; !rest.empty();) {
          const std::size_t n = std::min(rest.size(), mss);
          p.kcp.Send(rest.first(n));
          rest = rest.subspan(n);
        }
        const std::uint32_t now = NowMs();
        // With write_delay, small writes gather until the next planned flush, and only a full send
        // window forces one now.
        if (!p.settings.write_delay || !p.writable()) p.kcp.Flush(now);
        if (p.kcp.NeedsFlush())
          p.planFlush(self, p.settings.write_delay ? now + p.settings.interval_ms : p.kcp.Check(now));
        co_return buf.size();
      }
    }
    co_await p.write_wake.async_receive(kUseTuple);
  }
}

Result<void> KcpConn::Close() {
  auto& p = *p_;
  {
    std::lock_guard lock(p.mu);
    if (p.closed) return {};
    // What was written goes out once more before the session ends; KCP has no goodbye.
    if (!p.failure) p.kcp.Flush(NowMs());
    // Set before the wakes, under the same lock, so that the woken coroutines find the session
    // closed.
    p.closed = true;
    p.queued_due = 0;
    Wake(p.read_wake);
    Wake(p.write_wake);
    if (p.read_timer) p.read_timer->cancel();
    if (p.write_timer) p.write_timer->cancel();
  }
  // Comes after the last flush, which still needs the sink to send.
  p.sink->Detach(p.remote, this);
  return {};
}

Addr KcpConn::LocalAddr() const { return UdpAddr(p_->sink->LocalEndpoint()); }
Addr KcpConn::RemoteAddr() const { return UdpAddr(p_->remote); }

Result<void> KcpConn::SetDeadline(Deadline deadline) {
  (void)SetReadDeadline(deadline);
  return SetWriteDeadline(deadline);
}

Result<void> KcpConn::SetReadDeadline(Deadline deadline) {
  std::lock_guard lock(p_->mu);
  p_->read_deadline = deadline;
  p_->armDeadline(p_->read_timer, deadline, p_->read_wake, weak_from_this());
  return {};
}

Result<void> KcpConn::SetWriteDeadline(Deadline deadline) {
  std::lock_guard lock(p_->mu);
  p_->write_deadline = deadline;
  p_->armDeadline(p_->write_timer, deadline, p_->write_wake, weak_from_this());
  return {};
}

std::uint32_t KcpConn::Conv() const { return p_->kcp.Conv(); }

KcpConnStats KcpConn::Stats() const {
  std::lock_guard lock(p_->mu);
  KcpConnStats s = p_->stats;
  // The coding counters live in the decoder, so they are filled in only when coding is on.
  if (p_->decoder) s.fec = p_->decoder->Stats();
  s.kcp = p_->kcp.GetStats();
  return s;
}

}  // namespace kyr::engine::kcp
