#include <cstring>

#include "engine/io/errors.h"
#include "engine/mux/errors.h"
#include "engine/mux/session.h"

namespace kyr::engine::mux {
namespace {

void wake(WakeChannel& ch) { ch.try_send(boost::system::error_code{}); }
bool expired(Deadline d) { return d != kNoDeadline && d <= Clock::now(); }

}  // namespace

MuxStream::MuxStream(std::shared_ptr<Session> session, std::uint32_t id, State state)
    : session_(std::move(session)),
      id_(id),
      state_(state),
      recv_window_(kInitialStreamWindow),
      read_wake_(session_->ex_, 1),
      write_wake_(session_->ex_, 1),
      send_done_(session_->ex_, 1) {}

MuxStream::~MuxStream() = default;

std::uint16_t MuxStream::sendFlags() {
  std::uint16_t flags = 0;
  if (state_ == State::kInit) {
    flags = kFlagSyn;
    state_ = State::kSynSent;
  } else if (state_ == State::kSynReceived) {
    flags = kFlagAck;
    state_ = State::kEstablished;
  }
  return flags;
}

void MuxStream::reserveRecv(std::size_t len) {
  if (recv_begin_ == recv_end_) recv_begin_ = recv_end_ = 0;
  if (recv_end_ + len <= recv_cap_) return;
  std::size_t live = unread();
  if (live + len <= recv_cap_) {
    std::memmove(recv_.get(), recv_.get() + recv_begin_, live);
  } else {
    // Grow by doubling, up to the window: small streams stay small.
    std::size_t cap = std::max<std::size_t>(recv_cap_ * 2, 16 * 1024);
    cap = std::max(cap, live + len);
    cap = std::min<std::size_t>(cap, std::max<std::size_t>(session_->config_.max_stream_window, live + len));
    auto fresh = std::make_unique_for_overwrite<std::byte[]>(cap);
    if (live) std::memcpy(fresh.get(), recv_.get() + recv_begin_, live);
    recv_ = std::move(fresh);
    recv_cap_ = cap;
  }
  recv_begin_ = 0;
  recv_end_ = live;
}

// Sends the window we freed when it is worth a frame (half the window), or whenever the frame
// must carry a SYN or ACK.
void MuxStream::maybeWindowUpdate(bool force) {
  std::uint32_t max = session_->config_.max_stream_window;
  std::size_t buffered = reads_closed_ ? 0 : unread();
  std::int64_t delta = static_cast<std::int64_t>(max) - static_cast<std::int64_t>(buffered) - recv_window_;
  if (delta < 0) delta = 0;
  std::uint16_t flags = (force || delta >= max / 2) ? sendFlags() : 0;
  if (flags == 0 && delta < max / 2) return;
  recv_window_ += static_cast<std::uint32_t>(delta);
  session_->enqueue(Header{FrameType::kWindowUpdate, flags, id_, static_cast<std::uint32_t>(delta)});
}

void MuxStream::wakeAll() {
  wake(read_wake_);
  wake(write_wake_);
}

asio::awaitable<Result<std::size_t>> MuxStream::Read(std::span<std::byte> buf) {
  auto self = shared_from_this();
  auto& session = *session_;
  for (;;) {
    bool update = false;
    {
      std::lock_guard lock(session.mu_);
      if (reads_closed_) co_return Fail(ClosedConnError());
      if (readable()) {
        std::size_t n = std::min(buf.size(), unread());
        std::memcpy(buf.data(), recv_.get() + recv_begin_, n);
        recv_begin_ += n;
        std::size_t before = session.queue_.size();
        if (!session.closed_) maybeWindowUpdate(false);
        update = session.queue_.size() != before;
        if (!update) co_return n;
        session.wakeWriter();
        co_return n;
      }
      switch (state_) {
        case State::kRemoteClose:
        case State::kClosed:
          co_return Fail(EndOfStream());
        case State::kReset:
          co_return Fail(ErrConnectionReset());
        default:
          break;
      }
      if (session_dead_ || session.closed_) co_return Fail(ErrSessionShutdown());
      if (expired(read_deadline_)) co_return Fail(ErrTimeout());
    }
    co_await read_wake_.async_receive(kUseTuple);
  }
}

asio::awaitable<Result<std::size_t>> MuxStream::Write(std::span<const std::byte> buf) {
  auto self = shared_from_this();
  auto& session = *session_;
  std::size_t done = 0;
  while (done < buf.size() || (buf.empty() && done == 0)) {
    std::size_t n = 0;
    {
      std::lock_guard lock(session.mu_);
      if (session_dead_ || session.closed_) co_return Fail(ErrSessionShutdown());
      switch (state_) {
        case State::kLocalClose:
        case State::kClosed:
          co_return Fail(ErrStreamClosed());
        case State::kReset:
          co_return Fail(ErrConnectionReset());
        default:
          break;
      }
      if (writes_closed_) co_return Fail(ErrStreamClosed());
      if (expired(write_deadline_)) co_return Fail(ErrTimeout());
      if (buf.empty()) co_return 0;
      if (send_window_ > 0) {
        n = std::min<std::size_t>(send_window_, buf.size() - done);
        send_window_ -= static_cast<std::uint32_t>(n);
        session.enqueueLocked(Header{FrameType::kData, sendFlags(), id_, static_cast<std::uint32_t>(n)},
                              buf.subspan(done, n), this);
      }
    }
    if (n == 0) {
      co_await write_wake_.async_receive(kUseTuple);
      continue;
    }
    session.wakeWriter();
    // The writer reads our buffer directly: wait until it is done with it.
    co_await send_done_.async_receive(kUseTuple);
    if (send_result_) co_return Fail(ErrSessionShutdown());
    done += n;
  }
  co_return done;
}

void MuxStream::halfClose() {
  if (writes_closed_) return;
  switch (state_) {
    case State::kSynSent:
    case State::kSynReceived:
    case State::kEstablished:
    case State::kInit: {
      writes_closed_ = true;
      std::uint16_t flags = sendFlags() | kFlagFin;
      state_ = State::kLocalClose;
      close_deadline_ = Clock::now() + session_->config_.stream_close_timeout;
      session_->enqueue(Header{FrameType::kWindowUpdate, flags, id_, 0});
      break;
    }
    case State::kRemoteClose: {
      writes_closed_ = true;
      std::uint16_t flags = sendFlags() | kFlagFin;
      state_ = State::kClosed;
      session_->enqueue(Header{FrameType::kWindowUpdate, flags, id_, 0});
      session_->releaseSyn(*this);
      session_->removeStream(id_);
      break;
    }
    default:
      break;
  }
}

Result<void> MuxStream::CloseWrite() {
  auto self = shared_from_this();
  {
    std::lock_guard lock(session_->mu_);
    if (session_dead_ || session_->closed_) return {};
    halfClose();
    wakeAll();
  }
  session_->wakeWriter();
  return {};
}

Result<void> MuxStream::Close() {
  auto self = shared_from_this();
  {
    std::lock_guard lock(session_->mu_);
    if (reads_closed_) return {};
    reads_closed_ = true;
    if (!session_dead_ && !session_->closed_) {
      halfClose();
      // Unread data is dropped: hand its window back so the peer can finish its writes.
      recv_begin_ = recv_end_;
      maybeWindowUpdate(false);
    }
    wakeAll();
  }
  session_->wakeWriter();
  return {};
}

Addr MuxStream::LocalAddr() const { return session_->conn_->LocalAddr(); }
Addr MuxStream::RemoteAddr() const { return session_->conn_->RemoteAddr(); }

void MuxStream::armDeadline(std::unique_ptr<asio::steady_timer>& timer, Deadline d, WakeChannel& ch) {
  if (!timer) timer = std::make_unique<asio::steady_timer>(session_->ex_);
  timer->cancel();
  wake(ch);
  if (d == kNoDeadline) return;
  timer->expires_at(d);
  timer->async_wait([weak = weak_from_this(), &ch](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) wake(ch);
  });
}

Result<void> MuxStream::SetDeadline(Deadline d) {
  (void)SetReadDeadline(d);
  return SetWriteDeadline(d);
}

Result<void> MuxStream::SetReadDeadline(Deadline d) {
  std::lock_guard lock(session_->mu_);
  read_deadline_ = d;
  armDeadline(read_timer_, d, read_wake_);
  return {};
}

Result<void> MuxStream::SetWriteDeadline(Deadline d) {
  std::lock_guard lock(session_->mu_);
  write_deadline_ = d;
  armDeadline(write_timer_, d, write_wake_);
  return {};
}

}  // namespace kyr::engine::mux
