#include "endpoint/http2/http2_connection.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <memory>

#include "endpoint/http2/http2_stream.h"

namespace kyr::endpoint::http2 {
namespace {

// Frames are gathered up to about this much before they are written: one TLS write carries
// many small frames, and a bulk answer goes out in large writes.
constexpr std::size_t kBatch = 64 * 1024;
constexpr std::size_t kReadChunk = 32 * 1024;

Http2Connection& connOf(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

Http2Stream* streamOf(nghttp2_session* session, std::int32_t id) {
  return static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session, id));
}

ssize_t onSend(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user_data) {
  auto& conn = connOf(user_data);
  if (!conn.HasRoom()) return NGHTTP2_ERR_WOULDBLOCK;
  conn.Output().append(reinterpret_cast<const char*>(data), length);
  return static_cast<ssize_t>(length);
}

// The body bytes of a DATA frame go from the stream's queue straight into the batch.
int onSendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
               nghttp2_data_source* source, void* user_data) {
  auto& conn = connOf(user_data);
  if (!conn.HasRoom()) return NGHTTP2_ERR_WOULDBLOCK;
  auto& out = conn.Output();
  out.append(reinterpret_cast<const char*>(framehd), 9);
  std::size_t padlen = frame->data.padlen;
  if (padlen > 0) out += static_cast<char>(padlen - 1);
  static_cast<Http2Stream*>(source->ptr)->TakeData(length, out);
  if (padlen > 1) out.append(padlen - 1, '\0');
  return 0;
}

int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
    connOf(user_data).OnRequestStart(frame->hd.stream_id);
  return 0;
}

int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
             const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void*) {
  // Trailers (a later header block) carry nothing a handler reads.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  if (auto* stream = streamOf(session, frame->hd.stream_id))
    stream->Head().Add({reinterpret_cast<const char*>(name), namelen}, {reinterpret_cast<const char*>(value), valuelen});
  return 0;
}

int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  auto& conn = connOf(user_data);
  bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) conn.OnPreface();
      break;
    case NGHTTP2_HEADERS:
      if (auto* stream = streamOf(session, frame->hd.stream_id)) {
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST)
          conn.OnRequestHeaders(*stream, end_stream);
        else if (end_stream)
          stream->ReceiveEnd();
      }
      break;
    case NGHTTP2_DATA:
      if (end_stream) {
        if (auto* stream = streamOf(session, frame->hd.stream_id)) stream->ReceiveEnd();
      }
      break;
    default:
      break;
  }
  return 0;
}

int onDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                void*) {
  if (auto* stream = streamOf(session, id))
    stream->ReceiveData(data, len);
  else
    nghttp2_session_consume(session, id, len);  // nobody will read it: the window opens again
  return 0;
}

int onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    if (auto* stream = streamOf(session, frame->hd.stream_id)) stream->AnswerSent();
  }
  return 0;
}

int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
  connOf(user_data).OnStreamClose(id);
  return 0;
}

// The callbacks are the same for every session.
const nghttp2_session_callbacks* callbacks() {
  static const nghttp2_session_callbacks* table = [] {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return static_cast<nghttp2_session_callbacks*>(nullptr);
    nghttp2_session_callbacks_set_send_callback(cbs, onSend);
    nghttp2_session_callbacks_set_send_data_callback(cbs, onSendData);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onDataChunk);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, onFrameSend);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
    return cbs;
  }();
  return table;
}

const nghttp2_option* sessionOptions() {
  static const nghttp2_option* option = [] {
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) return static_cast<nghttp2_option*>(nullptr);
    // Window space is given back as handlers read, not as bytes arrive: flow control then
    // reaches from the handler to the client.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    return opt;
  }();
  return option;
}

}  // namespace

std::shared_ptr<Http2Connection> Http2Connection::Make(const asio::any_io_executor& ex, http::HandlerPtr handler,
                                                       const http::ServerOptions& options,
                                                       const Http2Options& settings, engine::ConnPtr conn) {
  return std::shared_ptr<Http2Connection>(
      new Http2Connection(ex, std::move(handler), options, settings, std::move(conn)));
}

Http2Connection::Http2Connection(const asio::any_io_executor& ex, http::HandlerPtr handler,
                                 const http::ServerOptions& options, const Http2Options& settings,
                                 engine::ConnPtr conn)
    : handler_(std::move(handler)),
      options_(options),
      settings_(settings),
      conn_(std::move(conn)),
      remote_addr_(conn_->RemoteAddr()),
      local_addr_(conn_->LocalAddr()),
      strand_(asio::make_strand(ex)),
      writer_wake_(strand_),
      watch_timer_(strand_),
      handlers_done_(strand_) {}

Http2Connection::~Http2Connection() {
  // Streams hold no pointer back into the session once it is gone.
  streams_.clear();
  if (session_) nghttp2_session_del(session_);
}

asio::awaitable<void> Http2Connection::Run() {
  co_await asio::co_spawn(strand_, run(), asio::use_awaitable);
}

void Http2Connection::Shutdown() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->shutdown_ || self->stopped_) return;
    self->shutdown_ = true;
    if (!self->session_) return;  // run() starts with the GOAWAY
    self->goAway();
    self->shutdown_deadline_ = Clock::now() + self->settings_.shutdown_grace;
    self->watch_timer_.cancel();  // the watchdog takes the new deadline into account
  });
}

bool Http2Connection::startSession() {
  if (!callbacks() || !sessionOptions()) return false;
  if (nghttp2_session_server_new2(&session_, callbacks(), this, sessionOptions()) != 0) {
    session_ = nullptr;
    return false;
  }
  const nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings_.stream_window},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<std::uint32_t>(options_.max_header_bytes + options_.max_request_line)},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, std::size(entries)) != 0) return false;
  // The connection's window starts at 64 KiB less one byte; it grows with a WINDOW_UPDATE.
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                               static_cast<std::int32_t>(settings_.connection_window)) == 0;
}

asio::awaitable<void> Http2Connection::run() {
  auto self = shared_from_this();
  started_ = Clock::now();
  idle_since_ = started_;
  if (!startSession()) {
    LogError("http2: cannot start a session");
    (void)conn_->Close();
    co_return;
  }
  if (shutdown_) {
    goAway();
    shutdown_deadline_ = started_ + settings_.shutdown_grace;
  }
  using namespace asio::experimental::awaitable_operators;
  co_await (readLoop() && writeLoop() && watchLoop());

  // The connection is gone: every stream ends with it.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, stream] : streams) stream->Abort();
  streams.clear();
  while (running_ > 0) {
    handlers_done_.expires_at(Clock::time_point::max());
    co_await handlers_done_.async_wait(kUseTuple);
  }
}

asio::awaitable<void> Http2Connection::readLoop() {
  auto buf = std::make_unique_for_overwrite<std::byte[]>(kReadChunk);
  while (!stopped_) {
    auto n = co_await conn_->Read({buf.get(), kReadChunk});
    if (!n) {
      stop();  // the client is gone, or the connection was closed under the reader
      break;
    }
    auto used = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf.get()), *n);
    if (used < 0) {
      // Not HTTP/2 at all, or a peer that floods the session with frames it must answer:
      // nothing to tell it. Anything else is ours to report before closing.
      if (used == NGHTTP2_ERR_BAD_CLIENT_MAGIC || used == NGHTTP2_ERR_FLOODED) {
        stop();
        break;
      }
      nghttp2_session_terminate_session(session_, NGHTTP2_INTERNAL_ERROR);
      break;
    }
    Kick();
    if (!nghttp2_session_want_read(session_)) break;
  }
  reading_done_ = true;
  wakeWriter();
}

asio::awaitable<void> Http2Connection::writeLoop() {
  while (!stopped_) {
    if (nghttp2_session_send(session_) != 0) {
      stop();
      break;
    }
    if (!out_.empty()) {
      auto bytes = std::as_bytes(std::span<const char>(out_));
      std::size_t now = 0;
      if (conn_->WritesWithoutWaiting()) {
        std::span<const std::byte> pieces[] = {bytes};
        auto n = conn_->WriteAvailable(pieces);
        if (!n) {
          stop();
          break;
        }
        now = *n;
      }
      if (now < bytes.size()) {
        writing_since_ = Clock::now();
        auto n = co_await conn_->Write(bytes.subspan(now));
        writing_since_.reset();
        if (!n) {
          stop();
          break;
        }
      }
      out_.clear();
      continue;
    }
    // All is sent. The session is over once it wants neither to read nor to write (after a
    // GOAWAY, when its last stream closed), or when the reader has stopped.
    if (reading_done_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
      stop();
      break;
    }
    writer_waiting_ = true;
    writer_wake_.expires_at(Clock::time_point::max());
    co_await writer_wake_.async_wait(kUseTuple);
    writer_waiting_ = false;
  }
}

asio::awaitable<void> Http2Connection::watchLoop() {
  const auto tick = std::min({options_.header_timeout, options_.write_timeout, options_.idle_timeout});
  while (!stopped_) {
    auto now = Clock::now();
    auto next = now + tick;
    if (!preface_done_) next = std::min(next, started_ + options_.header_timeout);
    if (shutdown_deadline_) next = std::min(next, *shutdown_deadline_);
    if (idle() && !goaway_sent_) next = std::min(next, idle_since_ + options_.idle_timeout);
    watch_timer_.expires_at(next);
    co_await watch_timer_.async_wait(kUseTuple);
    if (stopped_) break;
    now = Clock::now();
    // A client that never completes its preface, does not take what is written to it, or
    // outstays a shutdown is cut off; an idle one is asked to go.
    if ((!preface_done_ && now >= started_ + options_.header_timeout) ||
        (writing_since_ && now >= *writing_since_ + options_.write_timeout) ||
        (shutdown_deadline_ && now >= *shutdown_deadline_)) {
      stop();
      break;
    }
    if (idle() && !goaway_sent_ && now >= idle_since_ + options_.idle_timeout) goAway();
  }
}

void Http2Connection::OnRequestStart(std::int32_t id) {
  auto stream = std::make_shared<Http2Stream>(*this, id);
  nghttp2_session_set_stream_user_data(session_, id, stream.get());
  streams_.emplace(id, std::move(stream));
}

void Http2Connection::OnRequestHeaders(Http2Stream& stream, bool end_stream) {
  if (stream.BeginRequest(end_stream) != 0) return;  // answered at once
  auto it = streams_.find(stream.Id());
  if (it == streams_.end()) return;
  ++running_;
  // The handler starts after the current read is processed, so the answers of the requests
  // that arrived together go out together. The stream owns the cancellation signal, which
  // holds the coroutine's cancellation state: the completion handler keeps the stream, and
  // lets it go only in a later turn, once the coroutine has fully ended.
  asio::co_spawn(strand_, serveStream(shared_from_this(), it->second.get()),
                 asio::bind_cancellation_slot(stream.CancelSlot(),
                                              [self = shared_from_this(), kept = it->second](std::exception_ptr) mutable {
                                                self->handlerEnded();
                                                asio::post(self->strand_, [kept = std::move(kept)] {});
                                              }));
}

asio::awaitable<void> Http2Connection::serveStream(std::shared_ptr<Http2Connection> self, Http2Stream* stream) {
  co_await stream->Serve(*self->handler_);
}

void Http2Connection::handlerEnded() {
  --running_;
  noteIdle();
  if (running_ == 0 && stopped_) handlers_done_.cancel();
}

void Http2Connection::OnStreamClose(std::int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  it->second->Closed();
  streams_.erase(it);
  noteIdle();
}

void Http2Connection::noteIdle() {
  if (idle()) idle_since_ = Clock::now();
}

bool Http2Connection::HasRoom() const { return out_.size() < kBatch; }

void Http2Connection::Kick() {
  if (writer_waiting_ && session_ && nghttp2_session_want_write(session_)) wakeWriter();
}

void Http2Connection::wakeWriter() {
  if (writer_waiting_) writer_wake_.cancel();
}

void Http2Connection::goAway() {
  if (goaway_sent_ || stopped_) return;
  goaway_sent_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  Kick();
}

void Http2Connection::stop() {
  if (stopped_) return;
  stopped_ = true;
  (void)conn_->Close();
  wakeWriter();
  watch_timer_.cancel();
}

void Http2Connection::LogError(std::string_view line) const {
  if (options_.error_log) options_.error_log(line);
}

asio::awaitable<void> ServeHttp2(engine::ConnPtr conn, http::HandlerPtr handler, http::ServerOptions options,
                                 Http2Options settings) {
  auto connection = Http2Connection::Make(co_await asio::this_coro::executor, std::move(handler), options, settings,
                                          std::move(conn));
  co_await connection->Run();
}

}  // namespace kyr::endpoint::http2
