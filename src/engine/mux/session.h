// A yamux session: many streams multiplexed over one connection, with per-stream flow
// control, keep-alive pings and go-away.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/io/stream.h"
#include "engine/mux/frame.h"
#include "engine/mux/recv_buffer.h"
#include "engine/mux/send_queue.h"

namespace kyr::engine::mux {

using Clock = std::chrono::steady_clock;
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Config {
  // Incoming streams not yet accepted; more are reset. Also bounds our unacknowledged opens.
  std::size_t accept_backlog = 256;
  // Off for a side that never calls AcceptStream: the peer's streams are then reset at once,
  // so it cannot make us hold their data.
  bool accept_streams = true;
  bool enable_keepalive = true;
  Clock::duration keepalive_interval = std::chrono::seconds(30);
  // A write to the connection that takes longer fails the session.
  Clock::duration connection_write_timeout = std::chrono::seconds(10);
  std::uint32_t max_stream_window = kInitialStreamWindow;
  // After our half-close, how long the peer has to close its side before the stream is reset.
  Clock::duration stream_close_timeout = std::chrono::minutes(5);
  // How long an opened stream may wait for the peer's acknowledgement before the session fails.
  Clock::duration stream_open_timeout = std::chrono::seconds(75);

  // The settings of the tunnel's connection to its server.
  static Config ForTunnel(std::chrono::seconds keepalive_interval) {
    Config c;
    c.keepalive_interval = keepalive_interval;
    c.accept_streams = false;  // the server never opens streams to its clients
    return c;
  }
};

class Session;

// One multiplexed stream. Close() half-closes (sends FIN) and also ends local reading;
// CloseWrite() only half-closes, so the peer's remaining data can still be read.
class MuxStream final : public Conn, public std::enable_shared_from_this<MuxStream> {
 public:
  ~MuxStream() override;
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override;
  Result<void> Close() override;
  Result<void> CloseWrite();
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  Result<void> SetDeadline(Deadline d) override;
  Result<void> SetReadDeadline(Deadline d) override;
  Result<void> SetWriteDeadline(Deadline d) override;
  std::uint32_t StreamID() const { return id_; }

 private:
  friend class Session;
  enum class State { kInit, kSynSent, kSynReceived, kEstablished, kLocalClose, kRemoteClose, kClosed, kReset };

  MuxStream(std::shared_ptr<Session> session, std::uint32_t id, State state);
  // The rest run under the session's lock.
  std::uint16_t sendFlags();
  bool readable() const { return !recv_.empty(); }
  std::size_t unread() const { return recv_.size(); }
  // True when a window update was queued.
  bool maybeWindowUpdate(bool force);
  void halfClose();
  void wakeAll();
  // Takes received bytes: into the waiting reader's buffer while the ring is empty, the rest
  // into the ring.
  void deliver(std::span<const std::byte> data);
  void unpark();
  // Ends a Read that gives up while parked: what the read loop already put into its buffer
  // goes back to the front of the ring, for the next Read.
  void restoreParked();
  void armDeadline(std::unique_ptr<asio::steady_timer>& timer, Deadline d, WakeChannel& ch);
  std::optional<Error> writeBlocker() const;
  // Not under the lock: waits for a wake-up of a Write, which has lent the session bytes when
  // `lent`.
  asio::awaitable<void> awaitWriteWake(bool lent);

  std::shared_ptr<Session> session_;
  const std::uint32_t id_;
  State state_;
  bool reads_closed_ = false;   // local Close: reads fail, later data is dropped
  bool writes_closed_ = false;  // our FIN is sent
  bool session_dead_ = false;
  bool syn_pending_ = false;    // counted in the session's unacknowledged opens
  bool space_waiting_ = false;  // listed in the session's space waiters
  std::size_t space_need_ = 0;  // what it would add to the send buffer when woken
  // Bytes of the current Write's buffer that the session's send queue still holds, and
  // whether any of them were dropped unsent.
  std::size_t lent_ = 0;
  bool lent_lost_ = false;
  std::uint32_t recv_window_;
  std::uint32_t send_window_ = kInitialStreamWindow;
  RecvBuffer recv_;  // filled by the session's read loop only
  // The buffer of a Read waiting for data, and how much of it the read loop has filled.
  std::span<std::byte> parked_;
  std::size_t parked_filled_ = 0;
  // The read loop reads from the connection straight into parked_, without the lock: the
  // Read must not take its buffer back until this is over.
  bool filling_ = false;
  Clock::time_point open_started_{};
  Clock::time_point close_deadline_{};
  Deadline read_deadline_ = kNoDeadline;
  Deadline write_deadline_ = kNoDeadline;
  std::unique_ptr<asio::steady_timer> read_timer_;
  std::unique_ptr<asio::steady_timer> write_timer_;
  WakeChannel read_wake_;
  WakeChannel write_wake_;  // send window, buffer space, state change or deadline
};

using MuxStreamPtr = std::shared_ptr<MuxStream>;

class Session final : public std::enable_shared_from_this<Session> {
 public:
  // The session runs until Close() or until the connection fails; its tasks keep it alive
  // until then, so an owner must Close() it to release it. Close() ends the streams at once;
  // data they wrote before it is still sent (within the connection write time-out).
  static std::shared_ptr<Session> Client(ConnPtr conn, Config config, asio::any_io_executor ex);
  static std::shared_ptr<Session> Server(ConnPtr conn, Config config, asio::any_io_executor ex);
  ~Session();

  asio::awaitable<Result<MuxStreamPtr>> OpenStream();
  asio::awaitable<Result<MuxStreamPtr>> AcceptStream();
  // Round-trip time of one ping, or an error after the connection write time-out.
  asio::awaitable<Result<Clock::duration>> Ping();
  // Tells the peer that we accept no more streams.
  Result<void> GoAway();
  // Waits until the peer has said it accepts no more streams (true) or the session has
  // closed (false).
  asio::awaitable<bool> RemoteGoAway();
  Result<void> Close();
  bool IsClosed() const;
  // Why the session ended ("session shutdown" after a plain Close).
  Error CloseReason() const;
  std::size_t NumStreams() const;
  const Config& GetConfig() const { return config_; }
  const ConnPtr& Connection() const { return conn_; }

 private:
  friend class MuxStream;

  Session(ConnPtr conn, Config config, asio::any_io_executor ex, bool client);
  void start();
  // With `drain`, frames already queued are still sent before the connection closes.
  void closeWith(Error reason, bool drain = false);
  // Under mu_.
  void enqueue(const Header& h);  // a control frame
  // Lends the body instead of copying it when that saves a copy; `writer` then gets it back
  // through giveBack once the body is sent or dropped.
  void enqueueData(const Header& h, std::span<const std::byte> body, const MuxStreamPtr& writer);
  void giveBack(MuxStream& s, std::size_t n, bool sent);
  // Hands every lent body of `queue` back and empties it.
  void clearQueue(SendQueue<MuxStreamPtr>& queue, bool sent);
  bool sendBufferFull() const;
  // Under mu_: whether the writer sleeps and must be woken for new frames.
  bool takeWriterIdle();
  // Under mu_: takes the connection's write side and moves out_ into batch_. Gives whether the
  // read loop waits for queue space.
  bool takeBatch();
  // Wakes the oldest space waiters, as many as `budget` bytes of buffer serve.
  void wakeSpaceWaiters(std::size_t budget);
  // For new frames in out_. When the writer sleeps and the connection is idle, the calling task
  // may send them itself, as far as the connection takes them without waiting (the writer
  // would only be woken to do the same); the writer gets what is left. kickWriter decides,
  // under mu_; kick carries it out after mu_ is released; wakeWriter does both.
  enum class Kick { kNone, kWake, kWriteHere, kWriteHereReaderWaits };
  Kick kickWriter();
  void kick(Kick k);
  void wakeWriter();
  // Under mu_: when nothing is queued or being written, takes the connection's write side for
  // a stream that writes a frame with a body of `body` bytes itself, which spares the writer's
  // round trip. writeDirect then sends that frame and gives the write side back.
  bool takeDirectWrite(std::size_t body);
  // With `at_once`, first writes what the connection takes without waiting.
  asio::awaitable<Result<void>> writeDirect(std::span<const std::span<const std::byte>> frame, bool at_once);
  // Under mu_: whether a task with frames to send writes them itself when the connection is idle.
  bool writeAtOnce() const;
  void removeStream(std::uint32_t id);
  void releaseSyn(MuxStream& s);

  asio::awaitable<void> readLoop();
  asio::awaitable<void> writeLoop();
  asio::awaitable<void> keepaliveLoop();
  asio::awaitable<void> watchdogLoop();
  // Reads what rbuf_ lacks of `dst` from the connection, taking at most `along` bytes (or what
  // `dst` needs, if more) into rbuf_ with each read.
  asio::awaitable<Result<void>> readExact(std::span<std::byte> dst, std::size_t along);
  // Refills rbuf_ with at most `limit` bytes, in the middle of a frame's body.
  asio::awaitable<Result<void>> refill(std::size_t limit);
  asio::awaitable<Result<void>> discard(std::size_t n);
  // With nothing left in rbuf_: reads what has arrived of the next `left` bytes of a frame's
  // body straight into the parked reader's buffer, and what follows into rbuf_. Gives the
  // bytes of the body that went to the reader; 0 when none could.
  Result<std::size_t> fillParked(MuxStream& s, std::size_t left);
  // Fills a frame's body into the free regions of a stream's ring: what rbuf_ holds first, then
  // straight from the connection (one copy less than through rbuf_), with what follows into
  // rbuf_. For connections that read without waiting.
  asio::awaitable<Result<void>> readIntoRing(std::array<std::span<std::byte>, 2> regions);
  // After a body read straight into its reader's buffer or its stream's ring: whether the next
  // header is read with only a little ahead.
  void noteBodyRead(std::size_t len);
  asio::awaitable<Result<void>> handleStreamFrame(const Header& h);
  Result<void> processFlags(MuxStream& s, std::uint16_t flags);
  asio::awaitable<void> waitQueueSpace();
  asio::awaitable<void> protocolError(Error reason);

  const ConnPtr conn_;
  const Config config_;
  asio::any_io_executor ex_;

  mutable std::mutex mu_;
  bool closed_ = false;
  std::optional<Error> close_reason_;
  const bool inline_writes_;
  const bool direct_reads_;  // bodies can be read straight into readers' buffers
  // The frames being written; owned by whoever set writing_. A write that took only a part
  // leaves the rest here, and the writer sends it before anything in out_.
  SendQueue<MuxStreamPtr> batch_;
  bool local_goaway_ = false;
  bool remote_goaway_ = false;
  std::uint32_t next_id_;
  std::size_t pending_syns_ = 0;
  std::unordered_map<std::uint32_t, MuxStreamPtr> streams_;
  // Encoded frames waiting for the writer, in send order; the writer swaps this with its own
  // queue and sends it with one write. Small bodies are copied in, so their Write goes on
  // while earlier frames are sent; large ones are lent when the connection gathers writes
  // without copying, and their Write waits until they are sent.
  SendQueue<MuxStreamPtr> out_;
  const bool lend_bodies_;
  std::size_t queued_control_ = 0;        // control frames in out_
  std::deque<MuxStreamPtr> space_waiters_;  // streams waiting for out_ to drain, oldest first
  bool writer_idle_ = false;
  bool writing_ = false;  // a write to the connection is under way (the writer's or a stream's)
  bool writer_done_ = false;  // the writer has ended: nothing sends batch_ any more
  std::uint32_t next_ping_ = 0;
  std::map<std::uint32_t, std::shared_ptr<WakeChannel>> pings_;

  std::condition_variable fill_done_;  // a filling_ ended
  WakeChannel writer_wake_;
  WakeChannel queue_space_;
  WakeChannel syn_wake_;
  WakeChannel remote_goaway_wake_;  // closed once, at the peer's go-away or the session's close
  asio::experimental::concurrent_channel<void(boost::system::error_code, MuxStreamPtr)> accept_;
  std::atomic<std::int64_t> write_started_{0};  // steady clock ticks; 0 when the writer is idle
  asio::steady_timer keepalive_timer_;
  asio::steady_timer watchdog_timer_;

  // Only the read loop touches these.
  std::vector<std::byte> rbuf_;
  std::size_t rbegin_ = 0;
  std::size_t rend_ = 0;
  bool bulk_ = false;  // the last frame was a large body read straight to its place that drained the socket
};

}  // namespace kyr::engine::mux
