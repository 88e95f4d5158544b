#include "engine/mux/session.h"

#include <cstring>
#include <limits>

#include "engine/io/errors.h"
#include "engine/mux/errors.h"

namespace kyr::engine::mux {
namespace {

// Control frames queued beyond this make the read loop wait for the writer: a peer that
// floods pings cannot grow the queue without bound.
constexpr std::size_t kMaxQueued = 1024;
constexpr std::size_t kReadBufferSize = 256 * 1024;
// While a frame's body goes straight into a reader's buffer, at most this much of what follows
// is read along into the read buffer (the next header, and a part of the next body that will be
// copied once).
constexpr std::size_t kReadAlong = 4 * 1024;
// Streams stop adding data while this much waits for the writer (a frame may overshoot it).
// Large enough that one write carries many frames, small enough to bound a session's memory.
constexpr std::size_t kSendBufferLimit = 256 * 1024;
// With at most this many streams, a frame rarely has company to share a write with, and the task
// that has it sends it at once, which saves waking the writer. With more, the writer's batches
// save system calls: frames wait for it.
constexpr std::size_t kWriteAtOnceMaxStreams = 4;
// Bodies from this size on are lent to the send queue rather than copied, when the connection
// gathers writes without copying. Below it a copy costs less than making the Write wait until
// its frame is sent.
constexpr std::size_t kLendMinBody = 16 * 1024;

void wake(WakeChannel& ch) { ch.try_send(boost::system::error_code{}); }

std::int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }

// Only bodies are read past their header: an end of the connection there cuts a frame short.
Error bodyReadError(const Error& e) {
  if (IsEndOfStream(e)) return Error("unexpected EOF", EndOfStreamCode());
  return e;
}

// How much of a body of which `left` bytes are missing to read into the read buffer when
// nothing has arrived yet: a little, so that the rest can go straight to its destination.
std::size_t waitReadLimit(std::size_t left) { return left > kReadAlong ? kReadAlong : left + kReadAlong; }

}  // namespace

// ---- Session ----

std::shared_ptr<Session> Session::Client(ConnPtr conn, Config config, asio::any_io_executor ex) {
  std::shared_ptr<Session> s(new Session(std::move(conn), std::move(config), std::move(ex), true));
  s->start();
  return s;
}

std::shared_ptr<Session> Session::Server(ConnPtr conn, Config config, asio::any_io_executor ex) {
  std::shared_ptr<Session> s(new Session(std::move(conn), std::move(config), std::move(ex), false));
  s->start();
  return s;
}

Session::Session(ConnPtr conn, Config config, asio::any_io_executor ex, bool client)
    : conn_(std::move(conn)),
      config_(std::move(config)),
      ex_(ex),
      inline_writes_(conn_->WritesWithoutWaiting()),
      direct_reads_(conn_->ReadsWithoutWaiting()),
      next_id_(client ? 1 : 2),
      lend_bodies_(conn_->GathersWithoutCopy()),
      writer_wake_(ex, 1),
      queue_space_(ex, 1),
      syn_wake_(ex, 1),
      remote_goaway_wake_(ex, 1),
      accept_(ex, config_.accept_backlog),
      keepalive_timer_(ex),
      watchdog_timer_(ex),
      rbuf_(kReadBufferSize) {}

Session::~Session() = default;

void Session::start() {
  auto self = shared_from_this();
  asio::co_spawn(ex_, [self]() { return self->readLoop(); }, asio::detached);
  asio::co_spawn(ex_, [self]() { return self->writeLoop(); }, asio::detached);
  asio::co_spawn(ex_, [self]() { return self->watchdogLoop(); }, asio::detached);
  if (config_.enable_keepalive) asio::co_spawn(ex_, [self]() { return self->keepaliveLoop(); }, asio::detached);
}

bool Session::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Error Session::CloseReason() const {
  std::lock_guard lock(mu_);
  return close_reason_.value_or(ErrSessionShutdown());
}

std::size_t Session::NumStreams() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

Result<void> Session::Close() {
  closeWith(ErrSessionShutdown(), true);
  return {};
}

void Session::closeWith(Error reason, bool drain) {
  bool close_now;
  std::unordered_map<std::uint32_t, MuxStreamPtr> streams;
  std::map<std::uint32_t, std::shared_ptr<WakeChannel>> pings;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    close_reason_ = std::move(reason);
    close_now = !drain || (out_.Empty() && batch_.Empty() && !writing_);
    // Without draining nothing queued goes out: the streams get their buffers back now.
    if (!drain) {
      clearQueue(out_, false);
      if (!writing_) clearQueue(batch_, false);
    }
    streams.swap(streams_);
    pings.swap(pings_);
    for (auto& s : space_waiters_) s->space_waiting_ = false;
    space_waiters_.clear();
    for (auto& [id, s] : streams) {
      s->session_dead_ = true;
      s->wakeAll();
    }
  }
  // Closing wakes the stream coroutines; the streams themselves drop their session reference
  // when their owners let go of them.
  // Streams never accepted would keep the session alive through their references to it.
  // Nothing is added any more (closed_ is set), and a closed channel gives nothing back.
  while (accept_.try_receive([](boost::system::error_code, MuxStreamPtr) {})) {
  }
  accept_.close();
  for (auto& [id, ch] : pings) ch->close();
  wake(writer_wake_);
  wake(queue_space_);
  syn_wake_.close();
  remote_goaway_wake_.close();
  keepalive_timer_.cancel();
  watchdog_timer_.cancel();
  if (close_now) {
    (void)conn_->Close();
  } else {
    // Frames that streams wrote before the close still go out, as with a socket's buffer;
    // the writer closes the connection when they are sent or the time is up.
    (void)conn_->SetWriteDeadline(Clock::now() + config_.connection_write_timeout);
  }
}

void Session::enqueue(const Header& h) {
  auto raw = EncodeHeader(h);
  out_.Copy(raw);
  ++queued_control_;
}

void Session::enqueueData(const Header& h, std::span<const std::byte> body, const MuxStreamPtr& writer) {
  auto raw = EncodeHeader(h);
  out_.Copy(raw);
  if (lend_bodies_ && body.size() >= kLendMinBody) {
    writer->lent_ += body.size();
    out_.Lend(body, writer);
  } else {
    out_.Copy(body);
  }
}

void Session::giveBack(MuxStream& s, std::size_t n, bool sent) {
  s.lent_ -= n;
  if (!sent) s.lent_lost_ = true;
  if (s.lent_ == 0) wake(s.write_wake_);
}

void Session::clearQueue(SendQueue<MuxStreamPtr>& queue, bool sent) {
  queue.Clear([this, sent](const MuxStreamPtr& s, std::size_t n) { giveBack(*s, n, sent); });
}

bool Session::sendBufferFull() const { return out_.Size() >= kSendBufferLimit; }

bool Session::takeWriterIdle() { return std::exchange(writer_idle_, false); }

bool Session::writeAtOnce() const { return inline_writes_ && streams_.size() <= kWriteAtOnceMaxStreams; }

bool Session::takeBatch() {
  batch_.Swap(out_);  // batch_ is empty: out_ takes its storage, so no allocation per batch
  bool reader_waits = queued_control_ >= kMaxQueued;
  queued_control_ = 0;
  wakeSpaceWaiters(kSendBufferLimit);
  writing_ = true;
  write_started_ = nowTicks();
  return reader_waits;
}

// Waking only as many writers as the freed space serves keeps many blocked streams from
// all waking for every batch, only to find the buffer full again.
void Session::wakeSpaceWaiters(std::size_t budget) {
  while (!space_waiters_.empty() && budget > 0) {
    auto& s = *space_waiters_.front();
    s.space_waiting_ = false;
    budget -= std::min(budget, std::max<std::size_t>(s.space_need_, 1));
    wake(s.write_wake_);
    space_waiters_.pop_front();
  }
}

Session::Kick Session::kickWriter() {
  // An awake writer finds the frames itself; a task writing wakes it when done.
  if (!writer_idle_ || writing_) return Kick::kNone;
  if (out_.Empty() && batch_.Empty() && !closed_) return Kick::kNone;
  if (writeAtOnce() && !closed_ && batch_.Empty() && !out_.Empty()) {
    return takeBatch() ? Kick::kWriteHereReaderWaits : Kick::kWriteHere;
  }
  return takeWriterIdle() ? Kick::kWake : Kick::kNone;
}

void Session::kick(Kick k) {
  switch (k) {
    case Kick::kNone:
      return;
    case Kick::kWake:
      wake(writer_wake_);
      return;
    case Kick::kWriteHereReaderWaits:
      wake(queue_space_);
      break;
    case Kick::kWriteHere:
      break;
  }
  // batch_ is ours until writing_ is cleared.
  auto n = conn_->WriteAvailable(batch_.Pieces());
  bool wake_writer;
  {
    std::lock_guard lock(mu_);
    writing_ = false;
    write_started_ = 0;
    bool sent_all = n && *n >= batch_.Size();
    if (n) batch_.Advance(*n);
    if (sent_all || !n || writer_done_) clearQueue(batch_, sent_all);
    // The writer sends the rest, or what came meanwhile, or closes the connection.
    wake_writer = (!batch_.Empty() || !out_.Empty() || closed_) && takeWriterIdle();
  }
  if (wake_writer) wake(writer_wake_);
  if (!n) closeWith(n.error());
}

void Session::wakeWriter() {
  Kick k;
  {
    std::lock_guard lock(mu_);
    k = kickWriter();
  }
  kick(k);
}

void Session::removeStream(std::uint32_t id) { streams_.erase(id); }

void Session::releaseSyn(MuxStream& s) {
  if (!s.syn_pending_) return;
  s.syn_pending_ = false;
  --pending_syns_;
  wake(syn_wake_);
}

asio::awaitable<Result<MuxStreamPtr>> Session::OpenStream() {
  auto self = shared_from_this();
  MuxStreamPtr stream;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return Fail(ErrSessionShutdown());
      if (remote_goaway_) co_return Fail(ErrRemoteGoAway());
      if (pending_syns_ < config_.accept_backlog) {
        if (next_id_ >= 0xffffffffu - 1) co_return Fail(ErrStreamsExhausted());
        std::uint32_t id = next_id_;
        next_id_ += 2;
        stream.reset(new MuxStream(self, id, MuxStream::State::kInit));
        // The peer cannot have taken an id of our parity (its SYN would have ended the
        // session), but a stream that shares an id with another would never see its frames.
        if (!streams_.try_emplace(id, stream).second) co_return Fail(ErrDuplicateStream());
        stream->syn_pending_ = true;
        ++pending_syns_;
        stream->open_started_ = Clock::now();
        stream->maybeWindowUpdate(true);  // the SYN
        break;
      }
    }
    co_await syn_wake_.async_receive(kUseTuple);
  }
  wakeWriter();
  co_return stream;
}

asio::awaitable<Result<MuxStreamPtr>> Session::AcceptStream() {
  auto self = shared_from_this();
  auto [ec, stream] = co_await accept_.async_receive(kUseTuple);
  if (ec || !stream) co_return Fail(ErrSessionShutdown());
  {
    std::lock_guard lock(mu_);
    if (stream->state_ == MuxStream::State::kSynReceived) stream->maybeWindowUpdate(true);  // the ACK
  }
  wakeWriter();
  co_return stream;
}

asio::awaitable<Result<Clock::duration>> Session::Ping() {
  auto self = shared_from_this();
  auto ch = std::make_shared<WakeChannel>(ex_, 1);
  std::uint32_t id;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Fail(ErrSessionShutdown());
    id = next_ping_++;
    pings_[id] = ch;
    enqueue(Header{FrameType::kPing, kFlagSyn, 0, id});
  }
  wakeWriter();
  auto start = Clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor, config_.connection_write_timeout);
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await (ch->async_receive(kUseTuple) || timer.async_wait(kUseTuple));
  {
    std::lock_guard lock(mu_);
    pings_.erase(id);
  }
  if (result.index() == 1) co_return Fail(ErrTimeout());
  if (std::get<0>(std::get<0>(result))) co_return Fail(ErrSessionShutdown());
  co_return Clock::now() - start;
}

asio::awaitable<bool> Session::RemoteGoAway() {
  auto self = shared_from_this();
  // Nothing is ever sent on the channel: it only closes.
  co_await remote_goaway_wake_.async_receive(kUseTuple);
  std::lock_guard lock(mu_);
  co_return remote_goaway_;
}

Result<void> Session::GoAway() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrSessionShutdown());
    local_goaway_ = true;
    enqueue(Header{FrameType::kGoAway, 0, 0, kGoAwayNormal});
  }
  wakeWriter();
  return {};
}

// ---- reading ----

asio::awaitable<Result<void>> Session::readExact(std::span<std::byte> dst, std::size_t along) {
  std::size_t done = 0;
  while (done < dst.size()) {
    if (rbegin_ < rend_) {
      std::size_t n = std::min(rend_ - rbegin_, dst.size() - done);
      std::memcpy(dst.data() + done, rbuf_.data() + rbegin_, n);
      rbegin_ += n;
      done += n;
      continue;
    }
    rbegin_ = rend_ = 0;
    // Large remainders go straight into their destination, without the extra copy.
    bool direct = dst.size() - done >= rbuf_.size() / 2;
    auto target = direct ? dst.subspan(done) : std::span<std::byte>(rbuf_).first(std::max(along, dst.size() - done));
    auto n = co_await conn_->Read(target);
    if (!n) {
      if (IsEndOfStream(n.error()) && done > 0) co_return Fail("unexpected EOF", EndOfStreamCode());
      co_return Fail(n.error());
    }
    if (direct) {
      done += *n;
    } else {
      rend_ = *n;
    }
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Session::refill(std::size_t limit) {
  rbegin_ = rend_ = 0;
  auto n = co_await conn_->Read(std::span(rbuf_).first(std::min(limit, rbuf_.size())));
  if (!n) co_return Fail(bodyReadError(n.error()));
  rend_ = *n;
  co_return Result<void>{};
}

Result<std::size_t> Session::fillParked(MuxStream& s, std::size_t left) {
  std::span<std::byte> target;
  {
    std::lock_guard lock(mu_);
    if (s.reads_closed_ || s.session_dead_ || !s.recv_.empty() || s.parked_filled_ >= s.parked_.size()) return 0;
    target = s.parked_.subspan(s.parked_filled_, std::min(left, s.parked_.size() - s.parked_filled_));
    s.filling_ = true;
  }
  std::array<std::span<std::byte>, 2> pieces{target, std::span(rbuf_).first(kReadAlong)};
  auto n = conn_->ReadAvailable(pieces);
  std::size_t to_reader = 0;
  {
    std::lock_guard lock(mu_);
    s.filling_ = false;
    if (n && *n > 0) {
      to_reader = std::min(*n, target.size());
      s.parked_filled_ += to_reader;
      rbegin_ = 0;
      rend_ = *n - to_reader;
      wake(s.read_wake_);
    }
  }
  fill_done_.notify_all();
  if (!n) return Fail(bodyReadError(n.error()));
  return to_reader;
}

asio::awaitable<Result<void>> Session::readIntoRing(std::array<std::span<std::byte>, 2> regions) {
  auto left = [&] { return regions[0].size() + regions[1].size(); };
  auto advance = [&](std::size_t n) {
    for (auto& r : regions) {
      std::size_t k = std::min(n, r.size());
      r = r.subspan(k);
      n -= k;
    }
    return n;
  };
  while (left() > 0) {
    if (rbegin_ < rend_) {
      auto& dst = regions[0].empty() ? regions[1] : regions[0];
      std::size_t n = std::min(dst.size(), rend_ - rbegin_);
      std::memcpy(dst.data(), rbuf_.data() + rbegin_, n);
      rbegin_ += n;
      advance(n);
      continue;
    }
    std::array<std::span<std::byte>, 3> pieces{regions[0], regions[1], std::span(rbuf_).first(kReadAlong)};
    auto n = conn_->ReadAvailable(pieces);
    if (!n) co_return Fail(bodyReadError(n.error()));
    if (*n == 0) {
      if (auto ok = co_await refill(waitReadLimit(left())); !ok) co_return ok;
      continue;
    }
    rbegin_ = 0;
    rend_ = advance(*n);
  }
  co_return Result<void>{};
}

void Session::noteBodyRead(std::size_t len) {
  // A full read-along means more is queued on the socket: then larger reads ahead cost fewer
  // system calls than the copies they bring.
  bulk_ = direct_reads_ && len >= kLendMinBody && rend_ < kReadAlong;
}

asio::awaitable<Result<void>> Session::discard(std::size_t n) {
  std::array<std::byte, 4096> sink;
  while (n > 0) {
    std::size_t k = std::min(n, sink.size());
    if (auto ok = co_await readExact(std::span(sink).first(k), rbuf_.size()); !ok) co_return ok;
    n -= k;
  }
  co_return Result<void>{};
}

asio::awaitable<void> Session::waitQueueSpace() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || queued_control_ < kMaxQueued) co_return;
    }
    co_await queue_space_.async_receive(kUseTuple);
  }
}

asio::awaitable<void> Session::readLoop() {
  auto self = shared_from_this();
  HeaderBytes raw;
  for (;;) {
    // After a large body that went straight to its reader, the next one likely does too: read
    // no more than its header (and a little) ahead, into the read buffer.
    auto ok = co_await readExact(raw, bulk_ ? kHeaderSize + kReadAlong : rbuf_.size());
    if (!ok) {
      closeWith(IsEndOfStream(ok.error()) && ok.error().Text() == "EOF" ? ErrSessionShutdown() : ok.error());
      co_return;
    }
    auto h = DecodeHeader(raw);
    if (!h) {
      co_await protocolError(h.error());
      co_return;
    }
    co_await waitQueueSpace();
    Result<void> handled;
    switch (h->type) {
      case FrameType::kData:
      case FrameType::kWindowUpdate:
        handled = co_await handleStreamFrame(*h);
        break;
      case FrameType::kPing: {
        std::lock_guard lock(mu_);
        if (closed_) break;
        if (h->flags & kFlagSyn) {
          enqueue(Header{FrameType::kPing, kFlagAck, 0, h->length});
        } else if (auto it = pings_.find(h->length); it != pings_.end()) {
          wake(*it->second);
          pings_.erase(it);
        }
        break;
      }
      case FrameType::kGoAway: {
        {
          std::lock_guard lock(mu_);
          remote_goaway_ = true;
        }
        remote_goaway_wake_.close();
        break;
      }
    }
    wakeWriter();
    if (!handled) {
      // Errors with a code come from the connection: nothing more can be said to the peer.
      if (handled.error().Code()) {
        closeWith(handled.error());
      } else {
        co_await protocolError(handled.error());
      }
      co_return;
    }
  }
}

// Tells the peer why we end the session, waits (bounded) until that has been written, and
// closes.
asio::awaitable<void> Session::protocolError(Error reason) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) enqueue(Header{FrameType::kGoAway, 0, 0, kGoAwayProtoErr});
  }
  wakeWriter();
  auto until = Clock::now() + config_.connection_write_timeout;
  asio::steady_timer t(ex_);
  while (Clock::now() < until) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || (out_.Empty() && batch_.Empty() && !writing_)) break;
    }
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(kUseTuple);
  }
  closeWith(std::move(reason));
}

Result<void> Session::processFlags(MuxStream& s, std::uint16_t flags) {
  using State = MuxStream::State;
  if (flags & kFlagAck) {
    if (s.state_ == State::kSynSent) s.state_ = State::kEstablished;
    releaseSyn(s);
  }
  if (flags & kFlagFin) {
    switch (s.state_) {
      case State::kSynSent:
      case State::kSynReceived:
      case State::kEstablished:
        s.state_ = State::kRemoteClose;
        break;
      case State::kLocalClose:
        s.state_ = State::kClosed;
        releaseSyn(s);
        removeStream(s.id_);
        break;
      default:
        return Fail(ErrUnexpectedFlag());
    }
    s.wakeAll();
  }
  if (flags & kFlagRst) {
    s.state_ = State::kReset;
    releaseSyn(s);
    removeStream(s.id_);
    s.wakeAll();
  }
  return {};
}

asio::awaitable<Result<void>> Session::handleStreamFrame(const Header& h) {
  MuxStreamPtr s;
  bool is_data = h.type == FrameType::kData;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Result<void>{};
    if (h.flags & kFlagSyn) {
      // The peer opens ids of its own parity only: one of ours would cross-wire our next
      // stream with its.
      if (h.stream_id == 0 || (h.stream_id & 1) == (next_id_ & 1)) co_return Fail(ErrInvalidStreamID());
      if (streams_.contains(h.stream_id)) co_return Fail(ErrDuplicateStream());
      if (local_goaway_ || !config_.accept_streams) {
        enqueue(Header{FrameType::kWindowUpdate, kFlagRst, h.stream_id, 0});
      } else {
        s.reset(new MuxStream(shared_from_this(), h.stream_id, MuxStream::State::kSynReceived));
        if (accept_.try_send(boost::system::error_code{}, s)) {
          streams_.emplace(h.stream_id, s);
        } else {
          // Backlog full: refuse the stream rather than queue without bound.
          s->session_.reset();
          s.reset();
          enqueue(Header{FrameType::kWindowUpdate, kFlagRst, h.stream_id, 0});
        }
      }
    }
    if (!s) {
      if (auto it = streams_.find(h.stream_id); it != streams_.end()) s = it->second;
    }
  }
  if (!s) {
    // A frame for a stream we no longer know (closed or refused): drop its body.
    if (is_data && h.length > 0) co_return co_await discard(h.length);
    co_return Result<void>{};
  }
  std::size_t len = h.length;
  std::array<std::span<std::byte>, 2> regions;
  bool to_reader = false;
  {
    std::lock_guard lock(mu_);
    if (auto ok = processFlags(*s, h.flags); !ok) co_return ok;
    if (!is_data) {
      s->send_window_ += h.length;
      wake(s->write_wake_);
      co_return Result<void>{};
    }
    bulk_ = false;
    if (len == 0) co_return Result<void>{};
    if (len > s->recv_window_) co_return Fail(ErrRecvWindowExceeded());
    s->recv_window_ -= static_cast<std::uint32_t>(len);
    if (!s->parked_.empty()) {
      to_reader = true;
    } else {
      s->recv_.Reserve(len, config_.max_stream_window);
      // Only this loop adds to or moves the stream's buffer, so the free regions stay put
      // while we fill them without the lock.
      regions = s->recv_.Free(len);
    }
  }
  if (to_reader) {
    // The reader waits with its buffer: copy from the read buffer into it, under the lock,
    // so it can never be gone while we write. This skips the stream's ring.
    for (std::size_t left = len; left > 0;) {
      if (rbegin_ == rend_) {
        auto filled = fillParked(*s, left);
        if (!filled) co_return Fail(filled.error());
        if (*filled > 0) {
          left -= *filled;
          continue;
        }
        // Nothing has arrived: wait for the first bytes, and read only a little of the body
        // into the read buffer, so that the rest goes straight to the reader.
        if (auto ok = co_await refill(direct_reads_ ? waitReadLimit(left) : rbuf_.size()); !ok) co_return ok;
      }
      std::size_t n = std::min(left, rend_ - rbegin_);
      {
        std::lock_guard lock(mu_);
        s->deliver(std::span(rbuf_).subspan(rbegin_, n));
      }
      rbegin_ += n;
      left -= n;
    }
    noteBodyRead(len);
    co_return Result<void>{};
  }
  if (direct_reads_) {
    if (auto ok = co_await readIntoRing(regions); !ok) co_return ok;
    noteBodyRead(len);
  } else {
    for (auto region : regions) {
      if (auto ok = co_await readExact(region, rbuf_.size()); !ok) co_return ok;
    }
  }
  {
    std::lock_guard lock(mu_);
    if (s->reads_closed_ || s->session_dead_) {
      // Nobody will read it: give the window back so the peer is not stalled.
      s->recv_window_ += static_cast<std::uint32_t>(len);
      s->maybeWindowUpdate(false);
    } else {
      s->recv_.Commit(len);
      wake(s->read_wake_);
    }
  }
  co_return Result<void>{};
}

// ---- writing ----

asio::awaitable<void> Session::writeLoop() {
  auto self = shared_from_this();
  for (;;) {
    bool reader_waits = false;
    bool write = false;
    {
      std::lock_guard lock(mu_);
      if (writing_) {
        // A stream writes itself and wakes us when it is done.
        writer_idle_ = true;
      } else if (!batch_.Empty()) {
        // What a write without waiting left: it goes before anything queued after it.
        writer_idle_ = false;
        writing_ = true;
        write_started_ = nowTicks();
        write = true;
      } else if (out_.Empty()) {
        if (closed_) {
          writer_done_ = true;
          break;
        }
        // A woken waiter that wrote nothing (its stream failed meanwhile) leaves the rest
        // waiting on a buffer that is empty: wake them all.
        wakeSpaceWaiters(std::numeric_limits<std::size_t>::max());
        writer_idle_ = true;
      } else {
        reader_waits = takeBatch();
        writer_idle_ = false;
        write = true;
      }
    }
    if (!write) {
      co_await writer_wake_.async_receive(kUseTuple);
      continue;
    }
    if (reader_waits) wake(queue_space_);
    auto pieces = batch_.Pieces();
    auto w = co_await conn_->WriteGather(pieces);
    {
      std::lock_guard lock(mu_);
      writing_ = false;
      write_started_ = 0;
      clearQueue(batch_, w.has_value());
      if (!w) writer_done_ = true;
    }
    if (!w) {
      closeWith(w.error());
      break;
    }
  }
  {
    // Frames left behind are never sent; a task writing without waiting drops its own rest.
    std::lock_guard lock(mu_);
    clearQueue(out_, false);
    if (!writing_) clearQueue(batch_, false);
  }
  (void)conn_->Close();
}

bool Session::takeDirectWrite(std::size_t body) {
  if (!lend_bodies_ || body < kLendMinBody || writing_ || !out_.Empty() || !batch_.Empty() || closed_) return false;
  writing_ = true;
  write_started_ = nowTicks();
  return true;
}

asio::awaitable<Result<void>> Session::writeDirect(std::span<const std::span<const std::byte>> frame, bool at_once) {
  // Most frames go whole into the socket's buffer at once, without a task or a wait.
  std::exception_ptr ex;
  Result<std::size_t> w = 0;
  std::span<const std::span<const std::byte>> left = frame;
  std::vector<std::span<const std::byte>> rest;
  if (at_once) {
    w = conn_->WriteAvailable(frame);
    std::size_t skip = w.value_or(0);
    for (auto p : frame) {
      if (skip >= p.size()) {
        skip -= p.size();
      } else {
        rest.push_back(p.subspan(skip));
        skip = 0;
      }
    }
    left = w ? std::span(rest) : std::span<const std::span<const std::byte>>();
  }
  if (!left.empty()) {
    // Spawned, and awaited without cancellation: a cancelled caller must not cut the frame
    // short on the wire, nor end while the connection still reads from its buffer. Started and
    // ended on this thread, so this costs no extra switch.
    bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto write = conn_->WriteGather(left);
    auto uncancellable = asio::bind_cancellation_slot(asio::cancellation_slot(), kUseTuple);
    std::tie(ex, w) = co_await asio::co_spawn(ex_, std::move(write), uncancellable);
    co_await asio::this_coro::throw_if_cancelled(throws);
  }
  bool more;
  {
    std::lock_guard lock(mu_);
    writing_ = false;
    write_started_ = 0;
    more = !out_.Empty() || closed_;
  }
  if (more) wakeWriter();
  if (ex || !w) {
    closeWith(w ? Error("connection write failed") : w.error());
    co_return Fail(ErrSessionShutdown());
  }
  co_return Result<void>{};
}

// ---- timers ----

asio::awaitable<void> Session::keepaliveLoop() {
  auto self = shared_from_this();
  // A session closed before this task first ran must not wait a whole interval.
  while (!IsClosed()) {
    keepalive_timer_.expires_after(config_.keepalive_interval);
    auto [ec] = co_await keepalive_timer_.async_wait(kUseTuple);
    if (ec || IsClosed()) co_return;
    auto rtt = co_await Ping();
    if (!rtt) {
      if (!IsClosed()) closeWith(ErrKeepAliveTimeout());
      co_return;
    }
  }
}

asio::awaitable<void> Session::watchdogLoop() {
  auto self = shared_from_this();
  auto tick = std::min<Clock::duration>(
      {std::chrono::seconds(1), config_.connection_write_timeout / 4, config_.stream_open_timeout / 4,
       config_.stream_close_timeout / 4});
  while (!IsClosed()) {
    watchdog_timer_.expires_after(tick);
    auto [ec] = co_await watchdog_timer_.async_wait(kUseTuple);
    if (ec || IsClosed()) co_return;
    auto now = Clock::now();
    std::int64_t started = write_started_;
    if (started != 0 && now.time_since_epoch().count() - started > config_.connection_write_timeout.count()) {
      closeWith(ErrConnectionWriteTimeout());
      co_return;
    }
    bool open_timed_out = false;
    {
      std::lock_guard lock(mu_);
      std::vector<MuxStreamPtr> expired;
      for (auto& [id, s] : streams_) {
        if (s->syn_pending_ && now - s->open_started_ > config_.stream_open_timeout) open_timed_out = true;
        if (s->state_ == MuxStream::State::kLocalClose && now > s->close_deadline_) expired.push_back(s);
      }
      for (auto& s : expired) {
        s->state_ = MuxStream::State::kReset;
        enqueue(Header{FrameType::kWindowUpdate, kFlagRst, s->id_, 0});
        removeStream(s->id_);
        s->wakeAll();
      }
    }
    wakeWriter();
    if (open_timed_out) {
      closeWith(ErrStreamOpenTimeout());
      co_return;
    }
  }
}

}  // namespace kyr::engine::mux
