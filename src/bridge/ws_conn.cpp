/*
 * Turns the frames of a WebSocket connection into a plain byte stream and back. Read hands out
 * payload bytes, and between payloads readHeader checks the next header while handleControl deals
 * with pings, pongs and the close. Outgoing frames take turns under the write lock: writeFrame
 * sends data and pongs, SendClose the last frame. Failures stick: a failed Read repeats its error
 * later, and a failed write stops the writes after it. A protocol error found while reading sends
 * nothing at once; it leaves a status for SendClose.
 */
#include "bridge/ws_conn.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "engine/io/errors.h"

namespace kyr::bridge::ws {
namespace {

// Reads from the transport take this much at once, so that many small frames cost one call.
constexpr std::size_t kReadBufferSize = 16 * 1024;
// The client side masks a copy of a caller's const bytes in pieces of this size.
constexpr std::size_t kScratchSize = 64 * 1024;

// A stream that ends inside a frame was cut short, so it must not look like an ordinary end of
// data. Other errors pass unchanged.
Error unexpectedEnd(const Error& error) {
  return engine::IsEndOfStream(error) ? Error("unexpected EOF") : error;
}

}  // namespace

// A channel of one slot is the lock: sending takes it (waiting while it is taken), receiving
// gives it back and lets the next waiter in.
class WebSocketConn::WriteLock {
 public:
  explicit WriteLock(const asio::any_io_executor& ex) : slot_(ex, 1) {}

  // Holds the lock until destroyed. Moving leaves null behind, so the slot is given back once
  // however often the guard is handed on.
  class Guard {
   public:
    explicit Guard(WriteLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->slot_.try_receive([](boost::system::error_code) {});
    }

   private:
    WriteLock* lock_;
  };

  // Waits by suspending the coroutine instead of blocking its thread, which matters because the
  // lock is held across an awaited transport write.
  asio::awaitable<Guard> Acquire() {
    (void)co_await slot_.async_send(boost::system::error_code{}, kUseTuple);
    co_return Guard(this);
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

WebSocketConn::WebSocketConn(engine::ConnPtr conn, Role role, const asio::any_io_executor& ex,
                             std::vector<std::byte> pending, ConnOptions options)
    : ForwardingConn(std::move(conn)), role_(role), options_(options), lock_(std::make_unique<WriteLock>(ex)) {
  // The size is taken before the move, which empties `pending`. Those bytes become the unread
  // range from rbeg_ to rend_.
  rend_ = pending.size();
  rbuf_ = std::move(pending);
  // Grows the buffer but never cuts it: 100 pending bytes give 16384 in all, while 20000 stay
  // 20000.
  rbuf_.resize(std::max(rbuf_.size(), kReadBufferSize));
}

// Defined here because WriteLock is incomplete in the header, and unique_ptr needs the whole type
// to delete it.
WebSocketConn::~WebSocketConn() = default;

// Gives bytes of one frame at most, so a result shorter than `buf` is normal. Control frames and
// empty data frames are passed over in the loop.
asio::awaitable<Result<std::size_t>> WebSocketConn::Read(std::span<std::byte> buf) {
  if (read_error_) co_return Fail(*read_error_);
  // Remembers the error, since after a broken frame the place where the next header starts is
  // lost.
  auto fail = [this](Error e) {
    read_error_ = e;
    return std::unexpected(std::move(e));
  };
  for (;;) {
    if (payload_left_ > 0) {
      // The minimum is taken in 64 bits, so the cast cannot cut a long payload length.
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, buf.size()));
      std::size_t n = 0;
      // Buffered bytes came earlier in the stream, so they go out before the transport is read
      // again.
      if (rend_ > rbeg_) {
        n = std::min(want, rend_ - rbeg_);
        std::memcpy(buf.data(), rbuf_.data() + rbeg_, n);
        rbeg_ += n;
      } else {
        // Bulk payloads go straight into the caller's buffer.
        auto r = co_await inner()->Read(buf.first(want));
        if (!r) co_return fail(unexpectedEnd(r.error()));
        n = *r;
      }
      // The offset lets the key carry on across reads: if 10 bytes are read as 3 and then 7, the
      // second part starts with key byte 3.
      if (payload_mask_) MaskBytes(buf.first(n), *payload_mask_, payload_offset_);
      payload_offset_ += n;
      payload_left_ -= n;
      co_return n;
    }
    FrameHeader header;
    if (auto h = co_await readHeader(header); !h) co_return fail(h.error());
    if (IsControl(header.opcode)) {
      if (auto c = co_await handleControl(header); !c) co_return fail(c.error());
      continue;
    }
    // A length of zero sends the loop on to the next header, so an empty frame does not show up as
    // a read of no bytes.
    payload_left_ = header.length;
    payload_offset_ = 0;
    payload_mask_ = header.mask;
  }
}

// Takes just the header out of the buffer and leaves the payload behind it for Read or readInto.
// The checks after parsing rely on the role and on whether a fragmented message is open.
asio::awaitable<Result<void>> WebSocketConn::readHeader(FrameHeader& header) {
  for (;;) {
    auto parsed = ParseHeader(std::span(rbuf_).subspan(rbeg_, rend_ - rbeg_));
    if (!parsed) co_return protocolError(kCloseProtocolError, parsed.error().Text());
    if (*parsed) {
      header = (*parsed)->first;
      rbeg_ += (*parsed)->second;
      break;
    }
    if (rbeg_ > 0) {
      // Makes room for the rest of a partial header. At most 13 bytes move, as 14 would have been
      // a whole one, so the buffer cannot fill up.
      std::memmove(rbuf_.data(), rbuf_.data() + rbeg_, rend_ - rbeg_);
      rend_ -= rbeg_;
      rbeg_ = 0;
    }
    auto n = co_await inner()->Read(std::span(rbuf_).subspan(rend_));
    // rend_ now counts the bytes held. With none, an end of stream falls between frames and passes
    // as such; with some, a header was cut off.
    if (!n) co_return Fail(rend_ > 0 ? unexpectedEnd(n.error()) : n.error());
    rend_ += *n;
  }

  const auto op = static_cast<unsigned>(header.opcode);
  if (header.rsv != 0) co_return protocolError(kCloseProtocolError, "websocket: reserved bits set");
  if ((op > 0x2 && op < 0x8) || op > 0xA) {
    co_return protocolError(kCloseProtocolError, "websocket: unknown opcode " + std::to_string(op));
  }
  if (role_ == Role::kServer && !header.mask) {
    co_return protocolError(kCloseProtocolError, "websocket: unmasked frame from the client");
  }
  if (role_ == Role::kClient && header.mask) {
    co_return protocolError(kCloseProtocolError, "websocket: masked frame from the server");
  }
  // Leaves before the fragment checks: a control frame may come between the fragments of a message
  // and must not change in_message_.
  if (IsControl(header.opcode)) {
    if (!header.fin) co_return protocolError(kCloseProtocolError, "websocket: fragmented control frame");
    if (header.length > kMaxControlPayload) {
      co_return protocolError(kCloseProtocolError, "websocket: control frame payload over 125 bytes");
    }
    co_return Result<void>{};
  }
  if (header.opcode == Opcode::kContinuation && !in_message_) {
    co_return protocolError(kCloseProtocolError, "websocket: continuation frame outside a message");
  }
  if (header.opcode != Opcode::kContinuation && in_message_) {
    co_return protocolError(kCloseProtocolError, "websocket: new message before the previous one ended");
  }
  // Refused from the header alone, before any payload is read. The limit is per frame, not per
  // message.
  if (header.length > options_.max_frame_payload) {
    co_return protocolError(kCloseTooBig, "websocket: frame payload of " + std::to_string(header.length) +
                                              " bytes over the limit of " +
                                              std::to_string(options_.max_frame_payload));
  }
  // A text frame without fin opens a message, and the continuation with fin closes it; a single
  // frame with fin leaves the flag false.
  in_message_ = !header.fin;
  co_return Result<void>{};
}

// Fills `out` completely or fails, taking buffered bytes first. An empty span reads nothing.
asio::awaitable<Result<void>> WebSocketConn::readInto(std::span<std::byte> out) {
  std::size_t n = std::min(out.size(), rend_ - rbeg_);
  std::memcpy(out.data(), rbuf_.data() + rbeg_, n);
  rbeg_ += n;
  while (n < out.size()) {
    auto r = co_await inner()->Read(out.subspan(n));
    if (!r) co_return Fail(unexpectedEnd(r.error()));
    n += *r;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> WebSocketConn::handleControl(const FrameHeader& header) {
  // readHeader has already refused control frames over 125 bytes, so the payload fits.
  std::array<std::byte, kMaxControlPayload> storage;
  auto payload = std::span(storage).first(static_cast<std::size_t>(header.length));
  // Read for pongs as well, since the next header starts behind it.
  if (auto r = co_await readInto(payload); !r) co_return Fail(r.error());
  if (header.mask) MaskBytes(payload, *header.mask, 0);
  switch (header.opcode) {
    case Opcode::kPing:
      // The pong returns the ping's payload, which writeFrame may mask in place because it lies in
      // `storage`. It waits for the write lock, so a stuck data write also holds up the reader.
      if (auto w = co_await writeFrame(Opcode::kPong, payload); !w) co_return Fail(w.error());
      co_return Result<void>{};
    case Opcode::kPong:
      co_return Result<void>{};
    default:  // close
      break;
  }
  // A close payload is either empty or starts with a two-byte status.
  if (payload.size() == 1) co_return protocolError(kCloseProtocolError, "websocket: close frame with a one-byte payload");
  if (payload.size() >= 2) {
    // The high byte comes first: 0x03 0xE8 is 1000.
    auto status = static_cast<std::uint16_t>((std::to_integer<unsigned>(payload[0]) << 8) |
                                             std::to_integer<unsigned>(payload[1]));
    if (!IsValidCloseCode(status)) {
      co_return protocolError(kCloseProtocolError, "websocket: bad close status " + std::to_string(status));
    }
  }
  // The peer's close reads as the ordinary end of the stream. The answering frame is left to
  // SendClose.
  co_return Fail(engine::EndOfStream());
}

// Locks because SendClose may pick up the status from another thread while the reader records it.
std::unexpected<Error> WebSocketConn::protocolError(std::uint16_t status, std::string text) {
  std::lock_guard lock(mu_);
  close_status_ = status;
  return std::unexpected(Error(std::move(text)));
}

asio::awaitable<Result<std::size_t>> WebSocketConn::Write(std::span<const std::byte> buf) {
  // The const_cast holds because nextMask gives a server no key, so writeFrame leaves the bytes
  // alone.
  if (role_ == Role::kServer) {
    // Nothing to mask: the frame goes out as header and caller's bytes in one gathered write.
    co_return co_await writeFrame(Opcode::kBinary, {const_cast<std::byte*>(buf.data()), buf.size()});
  }
  // The client sends one frame per piece: 150000 bytes go out as 65536, 65536 and 18928.
  std::size_t done = 0;
  while (done < buf.size()) {
    std::size_t n = std::min(kScratchSize, buf.size() - done);
    // Filled before writeFrame takes the lock, so it is the rule of one Write at a time that keeps
    // these bytes intact.
    scratch_.assign(buf.begin() + static_cast<std::ptrdiff_t>(done), buf.begin() + static_cast<std::ptrdiff_t>(done + n));
    auto w = co_await writeFrame(Opcode::kBinary, scratch_);
    if (!w) co_return w;
    done += n;
  }
  co_return done;
}

asio::awaitable<Result<std::size_t>> WebSocketConn::WriteOwned(std::span<std::byte> buf) {
  co_return co_await writeFrame(Opcode::kBinary, buf);
}

// Takes the lock first, because write_error_ and the mask pool are guarded by it. mu_ is held just
// for the check and never across an await.
asio::awaitable<Result<std::size_t>> WebSocketConn::writeFrame(Opcode opcode, std::span<std::byte> payload) {
  auto guard = co_await lock_->Acquire();
  if (write_error_) co_return Fail(*write_error_);
  {
    std::lock_guard lock(mu_);
    // After the closing frame nothing more may go out; to the copy this is a closed connection.
    if (close_sent_) co_return Fail(engine::ClosedConnError());
  }
  FrameHeader header{.fin = true, .opcode = opcode, .mask = nextMask(), .length = payload.size()};
  std::array<std::byte, kMaxHeaderSize> head;
  std::size_t head_size = EncodeHeader(header, head);
  // Only the client masks, in place: its callers hand over bytes they own.
  if (header.mask) MaskBytes(payload, *header.mask, 0);
  const std::span<const std::byte> pieces[] = {std::span(head).first(head_size), payload};
  auto w = co_await inner()->WriteGather(pieces);
  if (!w) {
    // A frame cut short leaves nothing sane to write after it.
    write_error_ = w.error();
    co_return Fail(w.error());
  }
  co_return payload.size();
}

// Call with the write lock held. The pool of 256 bytes serves 64 frames at four bytes each;
// mask_used_ starts at the pool's size, so the first call draws.
std::optional<MaskKey> WebSocketConn::nextMask() {
  if (role_ == Role::kServer) return std::nullopt;
  if (mask_used_ == mask_pool_.size()) {
    // Keys must be unpredictable to anything between the peers; one draw serves many frames.
    RAND_bytes(reinterpret_cast<unsigned char*>(mask_pool_.data()), static_cast<int>(mask_pool_.size()));
    mask_used_ = 0;
  }
  MaskKey key;
  std::memcpy(key.data(), mask_pool_.data() + mask_used_, key.size());
  mask_used_ += key.size();
  return key;
}

asio::awaitable<void> WebSocketConn::SendClose(std::chrono::steady_clock::duration limit) {
  {
    // Spares a second caller the wait and leaves the deadline alone. The same test under the lock
    // decides, since another closer may get in meanwhile.
    std::lock_guard lock(mu_);
    if (close_sent_) co_return;
  }
  // A data write stuck behind a peer that stopped reading holds the lock until this passes.
  (void)inner()->SetWriteDeadline(std::chrono::steady_clock::now() + limit);
  auto guard = co_await lock_->Acquire();
  std::uint16_t status = kCloseNormal;
  {
    std::lock_guard lock(mu_);
    if (close_sent_) co_return;
    // Set before the frame goes out, so a write waiting for the lock finds the connection closed.
    // The status is read only now, to include a protocol error recorded during the wait.
    close_sent_ = true;
    status = close_status_;
  }
  if (write_error_) co_return;
  // High byte first: 1002 goes out as 0x03 0xEA.
  std::array<std::byte, 2> payload{std::byte(status >> 8), std::byte(status & 0xFF)};
  FrameHeader header{.fin = true, .opcode = Opcode::kClose, .mask = nextMask(), .length = payload.size()};
  std::array<std::byte, kMaxHeaderSize> head;
  std::size_t head_size = EncodeHeader(header, head);
  if (header.mask) MaskBytes(payload, *header.mask, 0);
  const std::span<const std::byte> pieces[] = {std::span(head).first(head_size), payload};
  if (auto w = co_await inner()->WriteGather(pieces); !w) write_error_ = w.error();
}


}  // namespace kyr::bridge::ws
