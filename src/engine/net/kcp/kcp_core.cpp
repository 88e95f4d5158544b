/*
 * Cuts outgoing data into numbered segments, resends them until they are acknowledged, and puts
 * incoming ones back in order, with no socket or lock of its own: callers pass the time to Flush
 * and Check and receive finished datagrams through the output callback. Sent data moves from
 * snd_queue_ to snd_buf_ as the windows allow and leaves once the peer's una passes it. Received
 * data goes to rcv_queue_, by way of a ring when it arrives out of order, and Recv takes it from
 * there. Input gathers acks and window requests, which FlushNow packs together with data; Input
 * also flushes by itself when the send window slides.
 */
#include "engine/net/kcp/kcp_core.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/net/kcp/wire_bytes.h"

namespace kyr::engine::kcp {
namespace {

constexpr std::uint32_t kRtoNoDelayMin = 30;
constexpr std::uint32_t kRtoMin = 100;
constexpr std::uint32_t kRtoMax = 60000;
constexpr std::uint32_t kAskSend = 1;  // a window probe is due
constexpr std::uint32_t kAskTell = 2;  // the peer asked for (or needs) our window
constexpr std::uint32_t kThreshMin = 2;
constexpr std::uint32_t kProbeInit = 7000;
constexpr std::uint32_t kProbeLimit = 120000;
constexpr std::uint32_t kMaxMessageSegments = 255;
// Spare segment buffers kept for reuse; larger ones (from odd peers) are not kept.
constexpr std::size_t kFreeBuffers = 256;
constexpr std::size_t kMaxPooledCapacity = 2048;

// Signed distance between two wrapping 32-bit values, right while they are less than 2^31 apart:
// Diff(5, 0xfffffffe) is 7, so 5 counts as later.
std::int32_t Diff(std::uint32_t later, std::uint32_t earlier) {
  return static_cast<std::int32_t>(later - earlier);
}

struct Header {
  std::uint32_t conv;
  std::uint8_t cmd;
  std::uint8_t frg;
  std::uint16_t wnd;
  std::uint32_t ts;
  std::uint32_t sn;
  std::uint32_t una;
  std::uint32_t len;
};

// Writes the fields one by one at fixed offsets, so padding in the struct does not matter. The
// last one, len, fills bytes 20 to 23, which makes a header 24 bytes.
void EncodeHeader(std::byte* p, const Header& h) {
  PutU32(p, h.conv);
  p[4] = static_cast<std::byte>(h.cmd);
  p[5] = static_cast<std::byte>(h.frg);
  PutU16(p + 6, h.wnd);
  PutU32(p + 8, h.ts);
  PutU32(p + 12, h.sn);
  PutU32(p + 16, h.una);
  PutU32(p + 20, h.len);
}

Header DecodeHeader(const std::byte* p) {
  return Header{GetU32(p),     std::to_integer<std::uint8_t>(p[4]), std::to_integer<std::uint8_t>(p[5]),
                GetU16(p + 6), GetU32(p + 8),                        GetU32(p + 12),
                GetU32(p + 16), GetU32(p + 20)};
}

// Relies on the command values running without a gap from kCmdPush to kCmdWins.
bool KnownCommand(std::uint8_t cmd) { return cmd >= kCmdPush && cmd <= kCmdWins; }

}  // namespace

// buffer_ takes its size from the default of mtu_, so mtu_ has to be declared before it.
Kcp::Kcp(std::uint32_t conv, Output output) : conv_(conv), output_(std::move(output)), buffer_(mtu_) {}

std::vector<std::byte> Kcp::TakeBuffer() {
  if (!free_buffers_.empty()) {
    std::vector<std::byte> b = std::move(free_buffers_.back());
    free_buffers_.pop_back();
    b.clear();
    return b;
  }
  std::vector<std::byte> b;
  b.reserve(mss_);
  return b;
}

// Leaves `data` empty whether or not the pool took its buffer, so an acked segment can stay in
// snd_buf_ without its payload.
void Kcp::Recycle(std::vector<std::byte>& data) {
  if (data.capacity() > 0 && data.capacity() <= kMaxPooledCapacity && free_buffers_.size() < kFreeBuffers) {
    free_buffers_.push_back(std::move(data));
  }
  data = {};
}

// --- sending side ---------------------------------------------------------------------------

int Kcp::Send(std::span<const std::byte> data) {
  if (data.empty()) return 0;
  // Stream mode first fills up the last queued segment. With an mss of 1000 and 900 bytes in it, a
  // Send of 250 adds 100 there and puts 150 in a new segment. Segments in snd_buf_ are left alone,
  // as they already have a number and may be on the wire.
  if (stream_ && !snd_queue_.empty()) {
    Segment& last = snd_queue_.back();
    if (last.data.size() < mss_) {
      const std::size_t extend = std::min<std::size_t>(mss_ - last.data.size(), data.size());
      last.data.insert(last.data.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(extend));
      data = data.subspan(extend);
    }
    if (data.empty()) return 0;
  }
  const std::size_t count = (data.size() + mss_ - 1) / mss_;
  // Refused before anything is queued, so a message is never sent in part.
  if (!stream_ && count > kMaxMessageSegments) return -2;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t size = std::min<std::size_t>(mss_, data.size());
    Segment seg;
    seg.data = TakeBuffer();
    seg.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size));
    // Counts down to 0 at the end of the message: 2500 bytes with an mss of 1000 give 2, 1, 0. The
    // receiver learns from the first segment how many follow. In stream mode each segment carries
    // 0.
    seg.frg = stream_ ? 0 : static_cast<std::uint8_t>(count - i - 1);
    snd_queue_.push_back(std::move(seg));
    data = data.subspan(size);
  }
  return 0;
}

// Keeps a smoothed round trip and its variation and derives the resend timeout from them. A first
// sample of 100 gives 100 and 50, so with an interval below 200 the timeout is 100 + 4 * 50 = 300.
// A second sample of 180 moves them to 110 and 57, for a timeout of 338.
void Kcp::UpdateRtt(std::int32_t rtt) {
  if (rx_srtt_ == 0) {
    rx_srtt_ = rtt;
    rx_rttvar_ = rtt >> 1;
  } else {
    std::int32_t delta = rtt - rx_srtt_;
    rx_srtt_ += delta >> 3;
    if (delta < 0) delta = -delta;
    // A sample below the expected range gets an eighth of the usual weight.
    if (rtt < rx_srtt_ - rx_rttvar_) {
      rx_rttvar_ += (delta - rx_rttvar_) >> 5;
    } else {
      rx_rttvar_ += (delta - rx_rttvar_) >> 2;
    }
  }
  const std::uint32_t rto =
      static_cast<std::uint32_t>(rx_srtt_) + std::max(interval_, static_cast<std::uint32_t>(rx_rttvar_) << 2);
  rx_rto_ = std::clamp(rto, rx_minrto_, kRtoMax);
}

// `una` acknowledges everything below it. With snd_una_ at 10, a una of 13 drops segments 10, 11
// and 12 from the front. An old or repeated value changes nothing.
void Kcp::ParseUna(std::uint32_t una, bool& window_slid) {
  if (Diff(una, snd_una_) <= 0) return;
  const std::size_t count = std::min<std::size_t>(una - snd_una_, snd_buf_.size());
  for (std::size_t i = 0; i < count; ++i) {
    Recycle(snd_buf_.front().data);
    snd_buf_.pop_front();
  }
  if (count > 0) window_slid = true;
  // With nothing left in flight the oldest unacknowledged number is the next one to be sent.
  snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().sn;
}

void Kcp::ParseAck(std::uint32_t sn) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  // The segment stays until `una` passes it, so the buffer never shifts in the middle.
  Segment& seg = snd_buf_[sn - snd_una_];
  if (!seg.acked) {
    seg.acked = true;
    Recycle(seg.data);
  }
}

// Counts a skip for unacked segments numbered below `sn`: if 13 is acked while 10 to 12 are not,
// those three gain one. A segment stamped later than `ts` was resent after the acked one went out,
// so the ack says nothing about its loss.
void Kcp::ParseFastAck(std::uint32_t sn, std::uint32_t ts) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (Segment& seg : snd_buf_) {
    if (Diff(sn, seg.sn) <= 0) break;
    if (!seg.acked && Diff(seg.ts, ts) <= 0) ++seg.fastack;
  }
}

// --- receiving side -------------------------------------------------------------------------

// How many segments rcv_queue_ may hold. In message mode a message longer than the window
// could never complete, so the queue may grow to one whole message while it holds none.
std::uint32_t Kcp::RcvLimit() const {
  if (!stream_ && rcv_queue_ends_ == 0) return std::max(rcv_wnd_, kMaxMessageSegments);
  return rcv_wnd_;
}

// The window advertised to the peer. The limit may be larger than rcv_wnd_ while a long message is
// incomplete, hence the cap; 0xffff is what the 16-bit header field can hold. With a limit and
// window of 128 and 100 segments queued it is 28.
std::uint16_t Kcp::WndUnused() const {
  const std::size_t limit = RcvLimit();
  if (rcv_queue_.size() >= limit) return 0;
  return static_cast<std::uint16_t>(std::min<std::size_t>({limit - rcv_queue_.size(), rcv_wnd_, 0xffff}));
}

// Grows the ring, never shrinks it. The slots are copied out in sequence order with the head at 0,
// because a slot is found modulo the ring size and the old positions mean nothing under a new one.
void Kcp::ResizeRing(std::uint32_t capacity) {
  if (capacity <= rcv_ring_.size()) return;
  std::vector<Received> ring(capacity);
  std::vector<bool> present(capacity, false);
  for (std::size_t off = 0; off < rcv_ring_.size(); ++off) {
    const std::size_t slot = (rcv_head_ + off) % rcv_ring_.size();
    if (!rcv_present_[slot]) continue;
    ring[off] = std::move(rcv_ring_[slot]);
    present[off] = true;
  }
  rcv_ring_ = std::move(ring);
  rcv_present_ = std::move(present);
  rcv_head_ = 0;
}

// rcv_nxt_ and rcv_head_ advance together, so the head slot stands for segment rcv_nxt_.
// StoreData's slot calculation depends on this.
void Kcp::Enqueue(Received&& segment) {
  if (segment.frg == 0) ++rcv_queue_ends_;
  rcv_queue_bytes_ += segment.data.size();
  rcv_queue_.push_back(std::move(segment));
  ++rcv_nxt_;
  if (!rcv_ring_.empty()) rcv_head_ = (rcv_head_ + 1) % rcv_ring_.size();
}

// Stops at the first gap or when the queue is full. Segments that were ready but found no room
// stay in the ring until Recv makes some and calls this again.
void Kcp::MoveReady() {
  if (rcv_ring_.empty()) return;
  while (rcv_present_[rcv_head_] && rcv_queue_.size() < RcvLimit()) {
    rcv_present_[rcv_head_] = false;
    Enqueue(std::move(rcv_ring_[rcv_head_]));
  }
}

// Takes segment `sn`, which lies inside the receive window; true when it was there already.
bool Kcp::StoreData(std::uint32_t sn, std::uint8_t frg, std::span<const std::byte> payload) {
  Received seg{frg, TakeBuffer()};
  // The next segment can already sit at the head of the ring if the queue was full when it came;
  // this one is then a duplicate and must not be queued a second time.
  const bool next_in_order = sn == rcv_nxt_ && (rcv_ring_.empty() || !rcv_present_[rcv_head_]);
  if (next_in_order && rcv_queue_.size() < RcvLimit()) {
    seg.data.assign(payload.begin(), payload.end());
    Enqueue(std::move(seg));
    MoveReady();
    return false;
  }
  // The ring is first made here, so a session that receives in order with room in its queue needs
  // none. It must have at least rcv_wnd_ slots, or two segments of one window could share a slot.
  ResizeRing(rcv_wnd_);
  // With 128 slots, the head at 126 and rcv_nxt_ at 500, segment 503 goes to (126 + 3) % 128 = 1.
  const std::size_t slot = (rcv_head_ + (sn - rcv_nxt_)) % rcv_ring_.size();
  if (rcv_present_[slot]) {
    Recycle(seg.data);
    return true;
  }
  seg.data.assign(payload.begin(), payload.end());
  rcv_ring_[slot] = std::move(seg);
  rcv_present_[slot] = true;
  MoveReady();
  return false;
}

void Kcp::PushAck(std::uint32_t sn, std::uint32_t ts) {
  acklist_.emplace_back(sn, ts);
  // A flood of segments between two flushes must not grow the list without bound.
  if (acklist_.size() >= 2 * static_cast<std::size_t>(rcv_wnd_) + 64) FlushNow(true);
}

// Size of what Recv could return now, or -1 when that is nothing. In stream mode it is the queued
// bytes less those already read from the front segment; in message mode the first message must be
// complete, so a front frg of 2 needs three segments.
int Kcp::PeekSize() const {
  if (rcv_queue_.empty()) return -1;
  if (stream_) return static_cast<int>(rcv_queue_bytes_ - rcv_front_read_);
  const Received& first = rcv_queue_.front();
  if (first.frg == 0) return static_cast<int>(first.data.size());
  if (rcv_queue_.size() < static_cast<std::size_t>(first.frg) + 1) return -1;
  std::size_t length = 0;
  for (const Received& seg : rcv_queue_) {
    length += seg.data.size();
    if (seg.frg == 0) return static_cast<int>(length);
  }
  return -1;
}

// Returns the bytes copied, -1 when nothing is ready, or -3 when the message is larger than `buf`;
// in that case it stays queued whole.
int Kcp::Recv(std::span<std::byte> buf) {
  if (rcv_queue_.empty()) return -1;
  const bool was_full = rcv_queue_.size() >= RcvLimit();
  auto pop_front = [this] {
    Received& seg = rcv_queue_.front();
    if (seg.frg == 0) --rcv_queue_ends_;
    rcv_queue_bytes_ -= seg.data.size();
    Recycle(seg.data);
    rcv_queue_.pop_front();
    rcv_front_read_ = 0;
  };
  std::size_t n = 0;
  if (stream_) {
    // Copies across segment borders until `buf` or the queue runs out. rcv_front_read_ remembers
    // how far into a partly read front segment the reader got.
    while (!rcv_queue_.empty()) {
      const Received& seg = rcv_queue_.front();
      const std::size_t take = std::min(seg.data.size() - rcv_front_read_, buf.size() - n);
      if (take > 0) std::memcpy(buf.data() + n, seg.data.data() + rcv_front_read_, take);
      n += take;
      rcv_front_read_ += take;
      if (rcv_front_read_ < seg.data.size()) break;  // buf is full
      pop_front();
    }
  } else {
    const int size = PeekSize();
    if (size < 0) return -1;
    if (static_cast<std::size_t>(size) > buf.size()) return -3;
    for (;;) {
      const Received& seg = rcv_queue_.front();
      if (!seg.data.empty()) std::memcpy(buf.data() + n, seg.data.data(), seg.data.size());
      n += seg.data.size();
      // Saved before pop_front, which destroys the segment that `seg` refers to.
      const bool last = seg.frg == 0;
      pop_front();
      if (last) break;
    }
  }
  // Comes before the check below: if the ring fills the queue again at once, no window has opened
  // and there is nothing to tell.
  MoveReady();
  // The peer saw a closed window; tell it at once that it opened again.
  if (was_full && rcv_queue_.size() < RcvLimit()) probe_ |= kAskTell;
  return static_cast<int>(n);
}

// Takes one datagram, which may hold several segments. Returns 0, -1 for a foreign conv or an
// impossible una, -2 for a truncated segment or -3 for an unknown command. Parsing stops at the
// bad segment, but those before it have taken effect.
int Kcp::Input(std::span<const std::byte> data, bool regular, bool ack_no_delay) {
  if (data.size() < kKcpOverhead) {
    ++stats_.in_errors;
    return -2;
  }
  const std::uint32_t prev_una = snd_una_;
  bool window_slid = false;
  bool refused = false;
  bool got_ack = false;
  bool got_maxack = false;
  std::uint32_t latest_ts = 0, maxack = 0, maxack_ts = 0;
  int result = 0;

  while (!data.empty()) {
    if (data.size() < kKcpOverhead) {
      result = -2;
      break;
    }
    const Header h = DecodeHeader(data.data());
    if (h.conv != conv_) {
      result = -1;
      break;
    }
    if (h.len > data.size() - kKcpOverhead) {
      result = -2;
      break;
    }
    if (!KnownCommand(h.cmd)) {
      result = -3;
      break;
    }
    // Acknowledges data never sent: believing it would drop segments still in flight.
    if (Diff(h.una, snd_nxt_) > 0) {
      result = -1;
      break;
    }
    const std::span<const std::byte> payload = data.subspan(kKcpOverhead, h.len);
    data = data.subspan(kKcpOverhead + h.len);

    // Rebuilt datagrams may be old; only fresh ones tell the current window.
    if (regular) rmt_wnd_ = h.wnd;
    // Each header carries una, so data and window messages acknowledge as well.
    ParseUna(h.una, window_slid);

    switch (h.cmd) {
      case kCmdAck:
        // Only this segment is refused; the rest of the datagram is still read.
        if (Diff(h.sn, snd_nxt_) >= 0) {
          refused = true;
          break;
        }
        ParseAck(h.sn);
        if (!got_maxack || Diff(h.sn, maxack) > 0) {
          maxack = h.sn;
          maxack_ts = h.ts;
          got_maxack = true;
        }
        got_ack = true;
        latest_ts = h.ts;
        break;
      case kCmdPush:
        if (Diff(h.sn, rcv_nxt_ + rcv_wnd_) >= 0) {
          refused = true;  // beyond the window we offered: never stored
          break;
        }
        // Segments below rcv_nxt_ are acked again although they are not stored: the earlier ack
        // may have been lost, and without a new one the peer would go on resending.
        PushAck(h.sn, h.ts);
        if (Diff(h.sn, rcv_nxt_) >= 0) StoreData(h.sn, h.frg, payload);
        break;
      case kCmdWask:
        probe_ |= kAskTell;
        break;
      default:  // kCmdWins: the window was taken from the header already
        break;
    }
  }
  if (result != 0 || refused) ++stats_.in_errors;

  // Done once, after the loop, with the highest ack: segments acked in the same datagram are
  // marked by then and do not count as skipped.
  if (got_maxack) ParseFastAck(maxack, maxack_ts);
  // A rebuilt datagram reaches the core late, so its timestamps would make the round trip look
  // longer than it is.
  if (got_ack && regular && Diff(current_, latest_ts) >= 0) {
    UpdateRtt(std::min<std::int32_t>(Diff(current_, latest_ts), kRtoMax));
  }

  // The congestion window grows only when the oldest unacknowledged segment moved on. Below
  // ssthresh_ it gains one segment per datagram. Above it, incr_ counts bytes: with an mss of 1000
  // and incr_ at 10000 the step is 100 + 62 = 162, and a cwnd_ of 10 stays until incr_ reaches
  // 11000.
  if (!nocwnd_ && Diff(snd_una_, prev_una) > 0 && cwnd_ < rmt_wnd_) {
    const std::uint32_t mss = mss_;
    if (cwnd_ < ssthresh_) {
      ++cwnd_;
      incr_ += mss;
    } else {
      if (incr_ < mss) incr_ = mss;
      incr_ += (mss * mss) / incr_ + (mss / 16);
      if ((cwnd_ + 1) * mss <= incr_) cwnd_ = (incr_ + mss - 1) / mss;
    }
    if (cwnd_ > rmt_wnd_) {
      cwnd_ = rmt_wnd_;
      incr_ = rmt_wnd_ * mss;
    }
  }

  // A slid window may let queued segments out, so this is a full flush, which carries the acks
  // too. Otherwise acks go out at once only if the caller asked for that.
  if (window_slid) {
    FlushNow(false);
  } else if (ack_no_delay && !acklist_.empty()) {
    FlushNow(true);
  }
  return result;
}

// --- flushing -------------------------------------------------------------------------------

void Kcp::Emit(std::size_t size) { output_(std::span<std::byte>(buffer_.data(), size)); }

std::uint32_t Kcp::Flush(std::uint32_t now_ms, bool ack_only) {
  current_ = now_ms;
  const std::uint32_t next = FlushNow(ack_only);
  // Flushes that Input triggers do not move the caller's cadence.
  if (!ack_only) {
    ts_flush_ = current_ + interval_;
    flushed_ = true;
  }
  return next;
}

// Packs acks, window messages and data into as few datagrams as it can, leaving reserved_ bytes
// free at the front of each. Returns the milliseconds until the earliest resend, at most one
// interval.
std::uint32_t Kcp::FlushNow(bool ack_only) {
  const std::uint16_t wnd = WndUnused();
  std::size_t used = reserved_;
  auto make_space = [&](std::size_t need) {
    // Sends what is packed when the next piece does not fit. The second test keeps an empty
    // datagram from going out before the first piece is in.
    if (used + need > mtu_ && used > reserved_) {
      Emit(used);
      used = reserved_;
    }
    // Only a segment queued before the mtu shrank can be larger than a datagram.
    if (used + need > buffer_.size()) buffer_.resize(used + need);
  };
  auto put_control = [&](std::uint8_t cmd, std::uint32_t sn, std::uint32_t ts) {
    make_space(kKcpOverhead);
    EncodeHeader(buffer_.data() + used, Header{conv_, cmd, 0, wnd, ts, sn, rcv_nxt_, 0});
    used += kKcpOverhead;
  };

  for (std::size_t i = 0; i < acklist_.size(); ++i) {
    // The ack returns the data segment's own timestamp, from which the sender works out its round
    // trip.
    const auto [sn, ts] = acklist_[i];
    // Acks below rcv_nxt_ are covered by una; the last one still goes out to carry it.
    if (Diff(sn, rcv_nxt_) >= 0 || i + 1 == acklist_.size()) put_control(kCmdAck, sn, ts);
  }
  acklist_.clear();

  if (ack_only) {
    if (used > reserved_) Emit(used);
    return interval_;
  }

  // A peer with a closed window may have its reopening message lost, and both sides would then
  // wait for each other. So the peer is asked, first after 7000 ms, then after waits of 10500,
  // 15750 and so on up to 120000.
  if (rmt_wnd_ == 0) {
    if (probe_wait_ == 0) {
      probe_wait_ = kProbeInit;
      ts_probe_ = current_ + probe_wait_;
    } else if (Diff(current_, ts_probe_) >= 0) {
      probe_wait_ = std::max(probe_wait_, kProbeInit);
      probe_wait_ = std::min(probe_wait_ + probe_wait_ / 2, kProbeLimit);
      ts_probe_ = current_ + probe_wait_;
      probe_ |= kAskSend;
    }
  } else {
    ts_probe_ = 0;
    probe_wait_ = 0;
  }
  if (probe_ & kAskSend) put_control(kCmdWask, 0, 0);
  if (probe_ & kAskTell) put_control(kCmdWins, 0, 0);
  probe_ = 0;

  // The peer's window and the send window both bound what is in flight, and the congestion window
  // too unless it is turned off.
  std::uint32_t cwnd = std::min(snd_wnd_, rmt_wnd_);
  if (!nocwnd_) cwnd = std::min(cwnd_, cwnd);

  std::size_t new_segments = 0;
  while (!snd_queue_.empty() && Diff(snd_nxt_, snd_una_ + cwnd) < 0) {
    Segment seg = std::move(snd_queue_.front());
    snd_queue_.pop_front();
    seg.conv = conv_;
    seg.cmd = kCmdPush;
    // Numbers are given out here and not in Send, so snd_buf_ stays gapless, as ParseAck's index
    // requires. With snd_una_ at 10 and a window of 4, segments up to 13 may leave.
    seg.sn = snd_nxt_++;
    snd_buf_.push_back(std::move(seg));
    ++new_segments;
  }

  // With fast resend off the threshold becomes a count that is not reached in practice.
  const std::uint32_t resent = fastresend_ > 0 ? static_cast<std::uint32_t>(fastresend_) : 0xffffffffu;
  std::uint64_t lost = 0, fast = 0, early = 0;
  std::int32_t next_due = static_cast<std::int32_t>(interval_);

  for (Segment& seg : snd_buf_) {
    if (seg.acked) continue;
    bool send = false;
    if (seg.xmit == 0) {
      send = true;
      seg.rto = rx_rto_;
      seg.resendts = current_ + seg.rto;
    } else if (seg.fastack >= resent) {
      send = true;
      seg.fastack = 0;
      seg.rto = rx_rto_;
      seg.resendts = current_ + seg.rto;
      ++fast;
    } else if (seg.fastack > 0 && new_segments == 0) {
      // Nothing new goes out, so a skipped segment is resent early rather than waiting.
      send = true;
      seg.fastack = 0;
      seg.rto = rx_rto_;
      seg.resendts = current_ + seg.rto;
      ++early;
    } else if (Diff(current_, seg.resendts) >= 0) {
      send = true;
      // Repeated timeouts back off step by step: from a timeout of 200 the next ones are 400 and
      // 600, or 300 and 400 when nodelay is set.
      seg.rto += nodelay_ == 0 ? rx_rto_ : rx_rto_ / 2;
      seg.fastack = 0;
      seg.resendts = current_ + seg.rto;
      ++lost;
    }

    if (send) {
      ++seg.xmit;
      // Stamped anew on each transmission, so the echoed time and ParseFastAck's comparison refer
      // to the latest copy. Window and una are refreshed for the same reason: a resend carries the
      // current receive state.
      seg.ts = current_;
      seg.wnd = wnd;
      seg.una = rcv_nxt_;
      const std::size_t len = seg.data.size();
      make_space(kKcpOverhead + len);
      EncodeHeader(buffer_.data() + used, Header{seg.conv, seg.cmd, seg.frg, seg.wnd, seg.ts, seg.sn, seg.una,
                                                 static_cast<std::uint32_t>(len)});
      used += kKcpOverhead;
      if (len > 0) std::memcpy(buffer_.data() + used, seg.data.data(), len);
      used += len;
      // Only marks the link; the caller has to ask Dead() after flushing and end the session.
      if (seg.xmit >= kDeadLink) dead_ = true;
    }

    const std::int32_t due = Diff(seg.resendts, current_);
    if (due > 0 && due < next_due) next_due = due;
  }
  if (used > reserved_) Emit(used);

  stats_.retransmits += lost;
  stats_.lost_segments += lost;
  stats_.fast_retransmits += fast + early;

  if (!nocwnd_) {
    if (fast + early > 0) {
      // Rate halving on a fast retransmit.
      ssthresh_ = std::max((snd_nxt_ - snd_una_) / 2, kThreshMin);
      // With 40 segments in flight and a resend threshold of 2, ssthresh_ becomes 20 and cwnd_ 22.
      cwnd_ = ssthresh_ + resent;
      incr_ = cwnd_ * mss_;
    }
    // A timeout is the stronger sign of congestion, so it comes second and overrides the halving:
    // sending starts again from one segment.
    if (lost > 0) {
      ssthresh_ = std::max(cwnd / 2, kThreshMin);
      cwnd_ = 1;
      incr_ = mss_;
    }
    // A congestion window of 0 would let no new segment leave snd_queue_.
    if (cwnd_ < 1) {
      cwnd_ = 1;
      incr_ = mss_;
    }
  }

  return static_cast<std::uint32_t>(next_due);
}

// --- scheduling -----------------------------------------------------------------------------

bool Kcp::NeedsFlush() const {
  // Acked segments that una has not passed yet still sit in snd_buf_ and count here. False means
  // the session needs no scheduling until something is sent or received.
  return !acklist_.empty() || probe_ != 0 || !snd_queue_.empty() || !snd_buf_.empty();
}

// Gives the time of the next useful flush and changes nothing. Before the first Flush that is now.
std::uint32_t Kcp::Check(std::uint32_t now_ms) const {
  if (!flushed_) return now_ms;
  // The next regular flush, never further than one interval (the clock may have jumped).
  const std::int32_t to_tick = Diff(ts_flush_, now_ms);
  // With the next flush set for 1020, an interval of 10 and the clock at 1005, the 15 ms left are
  // cut to 10, which gives 1015.
  const std::uint32_t tick = to_tick <= 0 ? now_ms : now_ms + std::min<std::uint32_t>(to_tick, interval_);
  if (!acklist_.empty() || probe_ != 0 || !snd_queue_.empty()) return tick;

  // With only segments in flight, the earliest resend decides, at most one interval away. A
  // skipped segment waits just for the regular flush, which may resend it early.
  std::int32_t next = static_cast<std::int32_t>(interval_);
  for (const Segment& seg : snd_buf_) {
    if (seg.acked) continue;
    if (seg.fastack > 0) return tick;
    const std::int32_t due = Diff(seg.resendts, now_ms);
    if (due <= 0) return now_ms;
    next = std::min(next, due);
  }
  return now_ms + static_cast<std::uint32_t>(next);
}

// --- settings -------------------------------------------------------------------------------

void Kcp::SetNoDelay(int nodelay, int interval_ms, int resend, int nc) {
  if (nodelay >= 0) {
    nodelay_ = static_cast<std::uint32_t>(nodelay);
    rx_minrto_ = nodelay != 0 ? kRtoNoDelayMin : kRtoMin;
  }
  if (interval_ms >= 0) interval_ = static_cast<std::uint32_t>(std::clamp(interval_ms, 10, 5000));
  if (resend >= 0) fastresend_ = resend;
  if (nc >= 0) nocwnd_ = nc != 0;
}

void Kcp::SetWndSize(int snd_wnd, int rcv_wnd) {
  if (snd_wnd > 0) snd_wnd_ = static_cast<std::uint32_t>(snd_wnd);
  if (rcv_wnd > 0) {
    rcv_wnd_ = static_cast<std::uint32_t>(rcv_wnd);
    // A ring in use grows with the window; a smaller window leaves it as large as it was.
    if (!rcv_ring_.empty()) ResizeRing(rcv_wnd_);
  }
}

bool Kcp::SetMtu(int mtu) {
  // There must be room for at least one payload byte, or mss_ would be zero and Send would divide
  // by it. On failure the old sizes stay in force. An mtu of 1400 with 8 reserved bytes gives an
  // mss of 1400 - 24 - 8 = 1368.
  if (mtu < 50 || static_cast<std::uint32_t>(mtu) <= kKcpOverhead + reserved_) return false;
  mtu_ = static_cast<std::uint32_t>(mtu);
  mss_ = mtu_ - kKcpOverhead - reserved_;
  buffer_.assign(mtu_, std::byte{0});
  return true;
}

// The reserved bytes lie inside the mtu, so buffer_ keeps its size and only the payload shrinks.
// SetMtu takes them into account when it is called afterwards.
bool Kcp::ReserveBytes(int n) {
  if (n < 0 || static_cast<std::uint32_t>(n) >= mtu_ - kKcpOverhead) return false;
  reserved_ = static_cast<std::uint32_t>(n);
  mss_ = mtu_ - kKcpOverhead - reserved_;
  return true;
}

}  // namespace kyr::engine::kcp
