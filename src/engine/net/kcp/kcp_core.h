// The KCP protocol (an ARQ over datagrams) without I/O: segments, send and receive windows,
// retransmission with fast resend, window probing and dead-link detection. Its wire format is
// the published one (24-byte little-endian segment header: conv, cmd, frg, wnd, ts, sn, una,
// len), so it speaks with every KCP implementation. The caller feeds received datagrams to
// Input, calls Flush on its clock, and sends what the output function is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

namespace kyr::engine::kcp {

inline constexpr std::uint32_t kKcpOverhead = 24;
inline constexpr std::uint8_t kCmdPush = 81;
inline constexpr std::uint8_t kCmdAck = 82;
inline constexpr std::uint8_t kCmdWask = 83;
inline constexpr std::uint8_t kCmdWins = 84;
// Retransmissions of one segment after which the link counts as dead.
inline constexpr std::uint32_t kDeadLink = 20;

class Kcp {
 public:
  // Gets one datagram to send: `reserved` bytes (ReserveBytes) at its front are for the
  // caller's own header and hold no KCP data. The buffer is reused after the call.
  using Output = std::function<void(std::span<std::byte> datagram)>;

  Kcp(std::uint32_t conv, Output output);

  // Queues user data. In stream mode data joins the last unsent segment; otherwise one call
  // is one message of at most 255 segments. Gives 0, or a negative value for a message too large.
  int Send(std::span<const std::byte> data);
  // Moves received, ordered data into `buf`: in stream mode as much as fits; otherwise one
  // whole message (-3 when it does not fit). Gives the count, or a negative value when nothing
  // is ready.
  int Recv(std::span<std::byte> buf);
  // Size of the next message (stream mode: of what is ready), or -1 when none is ready.
  int PeekSize() const;

  // Takes one received datagram (KCP bytes only). `regular` is false for datagrams rebuilt by
  // error correction, which must not feed the round-trip estimate. Gives 0, or a negative value
  // for a datagram that is malformed or of another conversation (-1), truncated (-2) or of an
  // unknown command (-3); segments before the fault are kept.
  int Input(std::span<const std::byte> data, bool regular, bool ack_no_delay);

  // Sends pending acknowledgements, probes, new and due segments. `ack_only` sends only the
  // acknowledgements. Gives the milliseconds until the next flush is needed at the latest.
  std::uint32_t Flush(std::uint32_t now_ms, bool ack_only = false);
  // When Flush should run next (a time on the caller's millisecond clock).
  std::uint32_t Check(std::uint32_t now_ms) const;
  // False when nothing waits to be sent, acknowledged or probed and nothing is in flight: an
  // idle session need not be scheduled at all until the next Send or Input.
  bool NeedsFlush() const;
  // Tells the time before Input, so round-trip samples and the flush Input may trigger use it
  // (otherwise they use the time of the last Flush).
  void SetNow(std::uint32_t now_ms) { current_ = now_ms; }

  // Settings, as the published API has them.
  void SetNoDelay(int nodelay, int interval_ms, int resend, int nc);
  void SetWndSize(int snd_wnd, int rcv_wnd);
  bool SetMtu(int mtu);
  bool ReserveBytes(int n);
  void SetStreamMode(bool on) { stream_ = on; }

  std::uint32_t Conv() const { return conv_; }
  // Segments queued or in flight, not yet acknowledged.
  int WaitSnd() const { return static_cast<int>(snd_buf_.size() + snd_queue_.size()); }
  std::uint32_t SendWindow() const { return snd_wnd_; }
  std::uint32_t Mss() const { return mss_; }
  // True once a segment went kDeadLink times unacknowledged.
  bool Dead() const { return dead_; }

  struct Stats {
    std::uint64_t retransmits = 0;       // by time-out
    std::uint64_t fast_retransmits = 0;  // by skipped acknowledgements
    std::uint64_t lost_segments = 0;
    std::uint64_t in_errors = 0;         // datagrams refused by Input
  };
  const Stats& GetStats() const { return stats_; }

 private:
  struct Segment {
    std::uint32_t conv = 0;
    std::uint8_t cmd = 0;
    std::uint8_t frg = 0;
    std::uint16_t wnd = 0;
    std::uint32_t ts = 0;
    std::uint32_t sn = 0;
    std::uint32_t una = 0;
    std::uint32_t rto = 0;
    std::uint32_t xmit = 0;
    std::uint32_t resendts = 0;
    std::uint32_t fastack = 0;
    bool acked = false;
    std::vector<std::byte> data;
  };
  // What the reader needs of a received segment.
  struct Received {
    std::uint8_t frg = 0;
    std::vector<std::byte> data;
  };

  std::uint32_t FlushNow(bool ack_only);
  std::vector<std::byte> TakeBuffer();
  void Recycle(std::vector<std::byte>& data);
  void ParseUna(std::uint32_t una, bool& window_slid);
  void ParseAck(std::uint32_t sn);
  void ParseFastAck(std::uint32_t sn, std::uint32_t ts);
  void UpdateRtt(std::int32_t rtt);
  bool StoreData(std::uint32_t sn, std::uint8_t frg, std::span<const std::byte> payload);
  void Enqueue(Received&& segment);
  void MoveReady();
  void PushAck(std::uint32_t sn, std::uint32_t ts);
  std::uint32_t RcvLimit() const;
  std::uint16_t WndUnused() const;
  void ResizeRing(std::uint32_t capacity);
  void Emit(std::size_t size);
  std::byte* MakeSpace(std::byte* ptr, std::size_t need);

  std::uint32_t conv_;
  Output output_;
  std::uint32_t mtu_ = 1400;
  std::uint32_t mss_ = 1400 - kKcpOverhead;
  std::uint32_t reserved_ = 0;
  bool stream_ = false;
  bool dead_ = false;
  std::uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
  std::uint32_t ssthresh_ = 2;
  std::int32_t rx_rttvar_ = 0, rx_srtt_ = 0;
  std::uint32_t rx_rto_ = 200, rx_minrto_ = 100;
  std::uint32_t snd_wnd_ = 32, rcv_wnd_ = 32, rmt_wnd_ = 32, cwnd_ = 0, incr_ = 0, probe_ = 0;
  std::uint32_t interval_ = 100;
  std::uint32_t ts_probe_ = 0, probe_wait_ = 0;
  std::uint32_t nodelay_ = 0;
  std::uint32_t current_ = 0;
  std::uint32_t ts_flush_ = 0;  // when the next regular flush is due
  bool flushed_ = false;        // Flush ran at least once
  int fastresend_ = 0;
  bool nocwnd_ = false;
  std::deque<Segment> snd_queue_;
  std::deque<Received> rcv_queue_;
  // Unacknowledged segments; their sequence numbers run without gaps from snd_una_, so the
  // segment of a sequence number is found by its offset.
  std::deque<Segment> snd_buf_;
  // Out-of-order segments of the receive window as a ring: slot (rcv_head_ + sn - rcv_nxt_) %
  // size holds segment sn. Allocated when the first segment arrives out of order (or finds the
  // queue full), so a session that never saw loss does not carry a window's worth of slots.
  std::vector<Received> rcv_ring_;
  std::vector<bool> rcv_present_;
  std::size_t rcv_head_ = 0;
  // Message ends (frg 0) in rcv_queue_, and bytes of the front segment already read.
  std::size_t rcv_queue_ends_ = 0;
  std::size_t rcv_front_read_ = 0;
  std::size_t rcv_queue_bytes_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> acklist_;  // (sn, ts)
  std::vector<std::byte> buffer_;
  std::vector<std::vector<std::byte>> free_buffers_;
  Stats stats_;
};

}  // namespace kyr::engine::kcp
