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
      write_wake_(session_->ex_, 1) {}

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

// Sends the window we freed when it is worth a frame (half the window), or whenever the frame
// must carry a SYN or ACK.
bool MuxStream::maybeWindowUpdate(bool force) {
  std::uint32_t max = session_->config_.max_stream_window;
  std::size_t buffered = reads_closed_ ? 0 : unread();
  std::int64_t delta = static_cast<std::int64_t>(max) - static_cast<std::int64_t>(buffered) - recv_window_;
  if (delta < 0) delta = 0;
  std::uint16_t flags = (force || delta >= max / 2) ? sendFlags() : 0;
  if (flags == 0 && delta < max / 2) return false;
  recv_window_ += static_cast<std::uint32_t>(delta);
  session_->enqueue(Header{FrameType::kWindowUpdate, flags, id_, static_cast<std::uint32_t>(delta)});
  return true;
}

void MuxStream::wakeAll() {
  wake(read_wake_);
  wake(write_wake_);
}

void MuxStream::deliver(std::span<const std::byte> data) {
  if (reads_closed_ || session_dead_) {
    // Nobody will read it: give the window back so the peer is not stalled.
    recv_window_ += static_cast<std::uint32_t>(data.size());
    maybeWindowUpdate(false);
    return;
  }
  if (recv_.empty() && parked_filled_ < parked_.size()) {
    std::size_t k = std::min(data.size(), parked_.size() - parked_filled_);
    std::memcpy(parked_.data() + parked_filled_, data.data(), k);
    parked_filled_ += k;
    data = data.subspan(k);
  }
  if (!data.empty()) {
    recv_.Reserve(data.size(), session_->config_.max_stream_window);
    std::size_t at = 0;
    for (auto region : recv_.Free(data.size())) {
      std::memcpy(region.data(), data.data() + at, region.size());
      at += region.size();
    }
    recv_.Commit(data.size());
  }
  wake(read_wake_);
}

void MuxStream::unpark() {
  parked_ = {};
  parked_filled_ = 0;
}

void MuxStream::restoreParked() {
  // While a buffer is parked the read loop delivers to it, not into free regions of the ring,
  // so the ring may be changed here.
  if (parked_filled_ > 0 && !reads_closed_) {
    recv_.PutBack(parked_.first(parked_filled_), session_->config_.max_stream_window);
  }
  unpark();
}

asio::awaitable<Result<std::size_t>> MuxStream::Read(std::span<std::byte> buf) {
  auto self = shared_from_this();
  auto& session = *session_;
  // A Read that ends while parked (its coroutine cancelled or destroyed) takes its buffer
  // back from the read loop, once the loop no longer reads into it (a non-blocking read), and
  // keeps the bytes already delivered into it for the next Read.
  struct Guard {
    MuxStream& s;
    bool parked = false;
    ~Guard() {
      if (!parked) return;
      std::unique_lock lock(s.session_->mu_);
      s.session_->fill_done_.wait(lock, [this] { return !s.filling_; });
      s.restoreParked();
    }
  } guard{*this};
  for (;;) {
    std::size_t n = 0;
    Session::Kick kick = Session::Kick::kNone;
    {
      std::lock_guard lock(session.mu_);
      // While the read loop reads into buf, it is not ours to take: the loop wakes us after.
      if (!filling_) {
        // Bytes the read loop put straight into buf come before anything in the ring.
        n = parked_filled_;
        unpark();
        guard.parked = false;
        if (reads_closed_) co_return Fail(ClosedConnError());
        if (n < buf.size() && readable()) n += recv_.Take(buf.subspan(n));
        if (n > 0) {
          if (!session.closed_ && maybeWindowUpdate(false)) kick = session.kickWriter();
        } else {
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
          parked_ = buf;
          guard.parked = !buf.empty();
        }
      }
    }
    if (n > 0) {
      session.kick(kick);
      co_return n;
    }
    co_await read_wake_.async_receive(kUseTuple);
  }
}

// Hands the data to the session frame by frame, as the send window and the send buffer allow.
// Small frames are copied and are on their way once Write returns; large ones may be lent, and
// then Write returns only when the session has sent them, so the caller may reuse its buffer.
asio::awaitable<Result<std::size_t>> MuxStream::Write(std::span<const std::byte> buf) {
  auto self = shared_from_this();
  auto& session = *session_;
  std::size_t done = 0;
  std::optional<Error> failure;
  {
    std::lock_guard lock(session.mu_);
    lent_lost_ = false;
  }
  HeaderBytes header;
  std::array<std::span<const std::byte>, 2> frame;
  for (;;) {
    bool queued = false;
    Session::Kick kick = Session::Kick::kNone;
    bool lent = false;
    bool direct = false;
    bool at_once = false;
    std::optional<Result<std::size_t>> outcome;
    {
      std::lock_guard lock(session.mu_);
      if (!failure && (done < buf.size() || buf.empty())) failure = writeBlocker();
      if (!failure && done < buf.size() && send_window_ > 0) {
        auto n = std::min<std::size_t>(send_window_, buf.size() - done);
        if (session.takeDirectWrite(n)) {
          send_window_ -= static_cast<std::uint32_t>(n);
          header = EncodeHeader(Header{FrameType::kData, sendFlags(), id_, static_cast<std::uint32_t>(n)});
          frame = {header, buf.subspan(done, n)};
          done += n;
          direct = true;
          at_once = session.writeAtOnce();
        }
      }
      while (!direct && !failure && done < buf.size() && send_window_ > 0 && !session.sendBufferFull()) {
        auto n = std::min<std::size_t>(send_window_, buf.size() - done);
        send_window_ -= static_cast<std::uint32_t>(n);
        session.enqueueData(Header{FrameType::kData, sendFlags(), id_, static_cast<std::uint32_t>(n)},
                            buf.subspan(done, n), self);
        done += n;
        queued = true;
      }
      if (!direct && !failure && done < buf.size() && send_window_ > 0 && !space_waiting_) {
        // Blocked by the buffer, not the window: the writer wakes us when it takes the buffer.
        space_waiting_ = true;
        space_need_ = std::min<std::size_t>(send_window_, buf.size() - done);
        session.space_waiters_.push_back(self);
      }
      // After joining the space waiters: a batch taken here wakes us as the writer's would.
      if (queued) kick = session.kickWriter();
      // The caller's buffer is ours until the session gives back all it borrowed.
      lent = lent_ > 0;
      if (!lent && !direct) {
        if (lent_lost_) {
          outcome = Fail(ErrSessionShutdown());
        } else if (failure) {
          outcome = Fail(*failure);
        } else if (done == buf.size()) {
          outcome = done;
        }
      }
    }
    session.kick(kick);
    if (outcome) co_return *outcome;
    if (!direct) {
      co_await awaitWriteWake(lent);
    } else if (auto sent = co_await session.writeDirect(frame, at_once); !sent) {
      co_return Fail(sent.error());
    }
  }
}

// Under the session's lock: why no more data may be written, if so.
std::optional<Error> MuxStream::writeBlocker() const {
  if (session_dead_ || session_->closed_) return ErrSessionShutdown();
  switch (state_) {
    case State::kLocalClose:
    case State::kClosed:
      return ErrStreamClosed();
    case State::kReset:
      return ErrConnectionReset();
    default:
      break;
  }
  if (writes_closed_) return ErrStreamClosed();
  if (expired(write_deadline_)) return ErrTimeout();
  return std::nullopt;
}

asio::awaitable<void> MuxStream::awaitWriteWake(bool lent) {
  if (!lent) {
    co_await write_wake_.async_receive(kUseTuple);
    co_return;
  }
  // The session may be writing from the caller's buffer: a cancelled Write must not end
  // before it is given back. The cancellation takes effect at the caller's next wait.
  bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto uncancellable = asio::bind_cancellation_slot(asio::cancellation_slot(), kUseTuple);
  co_await write_wake_.async_receive(uncancellable);
  co_await asio::this_coro::throw_if_cancelled(throws);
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
      recv_.Drop();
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
