#include "endpoint/http2/http2_stream.h"

#include <nghttp2/nghttp2.h>

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <exception>

#include "endpoint/http2/http2_connection.h"
#include "endpoint/http2/response_head.h"

namespace kyr::endpoint::http2 {
namespace {

// Body bytes held back before the header goes out, so that a short answer leaves in one
// piece with its length declared.
constexpr std::size_t kHoldLimit = 16 * 1024;

ssize_t provideData(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length, std::uint32_t* flags,
                    nghttp2_data_source* source, void*) {
  return static_cast<Http2Stream*>(source->ptr)->ProvideData(length, flags);
}

std::span<const char> asChars(std::span<const std::byte> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

}  // namespace

Http2Stream::Http2Stream(Http2Connection& conn, std::int32_t id)
    : conn_(conn), id_(id), head_builder_(conn.Options()), recv_wait_(conn.Strand()), send_wait_(conn.Strand()) {}

// ----- Request

unsigned Http2Stream::BeginRequest(bool end_stream) {
  request_ended_ = end_stream;
  unsigned reject = head_builder_.Finish(req_, end_stream);
  if (reject != 0) {
    // Answered like the HTTP/1.1 server answers such a head: a short text, no handler.
    std::string body = std::to_string(reject) + " " + std::string(bhttp::obsolete_reason(bhttp::status(reject)));
    fields_.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    status_ = reject;
    out_.Append(body);
    written_ = body.size();
    commit(true);
    return reject;
  }
  req_.tls = conn_.Options().tls;
  req_.remote_addr = conn_.RemoteAddr();
  req_.local_addr = conn_.LocalAddr();
  req_.body = this;
  is_head_ = req_.Method() == bhttp::verb::head;
  if (auto it = req_.head.find(bhttp::field::expect); it != req_.head.end())
    expect_continue_ = boost::beast::iequals(it->value(), "100-continue");
  return 0;
}

void Http2Stream::ReceiveData(const std::uint8_t* data, std::size_t length) {
  in_.Append({reinterpret_cast<const char*>(data), length});
  wake(recv_wait_);
}

void Http2Stream::ReceiveEnd() {
  request_ended_ = true;
  wake(recv_wait_);
}

void Http2Stream::Closed() {
  closed_ = true;
  // What the handler will not read any more opens the connection's window again.
  if (!in_.Empty()) nghttp2_session_consume(conn_.Session(), id_, in_.Size());
  dropBody();
  if (serving_ && !answer_sent_) {
    // The client reset the stream (or the connection lost it) while the handler ran: its
    // work is for nobody now. The cancellation is delivered outside the session's callback.
    asio::post(conn_.Strand(), [self = shared_from_this()] { self->cancelHandler(); });
  }
  wake(recv_wait_);
  wake(send_wait_);
}

void Http2Stream::Abort() {
  closed_ = true;
  dropBody();
  cancelHandler();
  wake(recv_wait_);
  wake(send_wait_);
}

void Http2Stream::dropBody() {
  // Bytes the handler has not read are lost: its next read must not see a clean end.
  if (!in_.Empty()) body_lost_ = true;
  in_.Clear();
}

void Http2Stream::cancelHandler() {
  // Only while the handler runs: the slot keeps co_spawn's hook after the coroutine ended,
  // and that hook must not be called then.
  if (serving_) cancel_.emit(asio::cancellation_type::terminal);
}

bool Http2Stream::gone() const { return closed_ || reset_sent_ || conn_.Stopped(); }

asio::awaitable<Result<std::size_t>> Http2Stream::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return 0;
  if (expect_continue_ && !continue_sent_ && !header_sent_ && !gone()) {
    continue_sent_ = true;
    static const nghttp2_nv kContinue[] = {
        {reinterpret_cast<std::uint8_t*>(const_cast<char*>(":status")),
         reinterpret_cast<std::uint8_t*>(const_cast<char*>("100")), 7, 3, NGHTTP2_NV_FLAG_NONE}};
    nghttp2_submit_headers(conn_.Session(), NGHTTP2_FLAG_NONE, id_, nullptr, kContinue, 1, nullptr);
    conn_.Kick();
  }
  for (;;) {
    if (!in_.Empty() && !gone()) {
      std::size_t n = in_.Take({reinterpret_cast<char*>(buf.data()), buf.size()});
      // The client may send as much again.
      nghttp2_session_consume(conn_.Session(), id_, n);
      conn_.Kick();
      co_return n;
    }
    if (request_ended_ && in_.Empty() && !body_lost_) co_return 0;
    if (gone()) co_return Fail("http2: stream closed");
    if (!co_await wait(recv_wait_, conn_.Options().body_timeout)) {
      reset(NGHTTP2_CANCEL);
      co_return Fail("http2: timeout waiting for the request body");
    }
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return Fail("http2: stream closed");
  }
}

// ----- Answer

bool Http2Stream::bodyAllowed() const {
  unsigned s = status_ == 0 ? 200 : status_;
  return !(s / 100 == 1 || s == 204 || s == 304);
}

bool Http2Stream::commit(bool final) {
  if (status_ == 0) status_ = 200;
  header_sent_ = true;
  if (status_ < 200 || status_ > 999) {
    // No final answer can have this status (a switch of protocols does not exist here).
    reset(NGHTTP2_INTERNAL_ERROR);
    return false;
  }
  ResponseFraming framing;
  framing.body_allowed = bodyAllowed();
  if (final && !(is_head_ && written_ == 0)) framing.length_if_unset = written_;
  ResponseHead head(status_, fields_, framing);
  declared_length_ = head.ContentLength();
  has_body_ = bodyAllowed() && !is_head_ && !(final && out_.Empty());
  if (final || !has_body_) ended_ = true;
  nghttp2_data_provider provider{};
  provider.source.ptr = this;
  provider.read_callback = provideData;
  auto fields = head.Fields();
  if (nghttp2_submit_response(conn_.Session(), id_, fields.data(), fields.size(), has_body_ ? &provider : nullptr) != 0) {
    reset(NGHTTP2_INTERNAL_ERROR);
    return false;
  }
  conn_.Kick();
  return true;
}

long Http2Stream::ProvideData(std::size_t length, std::uint32_t* flags) {
  if (out_.Empty()) {
    // nghttp2 resets the stream (INTERNAL_ERROR) once what was written has gone.
    if (abandoned_) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (ended_) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    deferred_ = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  std::size_t n = std::min(length, out_.Size());
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (ended_ && n == out_.Size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<long>(n);
}

void Http2Stream::TakeData(std::size_t length, std::string& out) {
  auto front = out_.Front();
  out.append(front.data(), length);
  out_.Drop(length);
  // A writer waiting for room goes on once half the buffer is free.
  if (out_.Size() <= conn_.Settings().stream_send_buffer / 2) wake(send_wait_);
}

void Http2Stream::resumeData() {
  if (deferred_) {
    deferred_ = false;
    nghttp2_session_resume_data(conn_.Session(), id_);
  }
  conn_.Kick();
}

void Http2Stream::AnswerSent() {
  answer_sent_ = true;
  // The answer is complete before the request: the client is told to stop sending the rest
  // (RFC 9113 section 8.1).
  if (!request_ended_) {
    nghttp2_submit_rst_stream(conn_.Session(), NGHTTP2_FLAG_NONE, id_, NGHTTP2_NO_ERROR);
    conn_.Kick();
  }
}

void Http2Stream::reset(std::uint32_t error_code) {
  if (gone()) return;
  reset_sent_ = true;
  nghttp2_submit_rst_stream(conn_.Session(), NGHTTP2_FLAG_NONE, id_, error_code);
  conn_.Kick();
  wake(send_wait_);
  wake(recv_wait_);
}

asio::awaitable<Result<void>> Http2Stream::Write(std::span<const std::byte> data) {
  if (gone()) co_return Fail("http2: stream closed");
  if (!bodyAllowed()) co_return Fail("http: request method or response status code does not allow body");
  auto chars = asChars(data);
  if (!header_sent_) {
    if (fields_.find(bhttp::field::content_length) == fields_.end() &&
        out_.Size() + chars.size() <= std::min(kHoldLimit, conn_.Settings().stream_send_buffer)) {
      if (!is_head_) out_.Append(chars);
      written_ += chars.size();
      co_return Result<void>{};
    }
    if (!commit(false)) co_return Fail("http2: stream closed");
  }
  if (declared_length_ && written_ + chars.size() > *declared_length_)
    co_return Fail("http: wrote more than the declared Content-Length");
  written_ += chars.size();
  if (!has_body_) co_return Result<void>{};  // HEAD: the length counts, the bytes go nowhere
  const std::size_t limit = conn_.Settings().stream_send_buffer;
  while (!chars.empty()) {
    if (gone()) co_return Fail("http2: stream closed");
    if (out_.Size() >= limit) {
      // The client takes the answer more slowly than the handler makes it.
      if (!co_await wait(send_wait_, conn_.Options().write_timeout)) {
        reset(NGHTTP2_CANCEL);
        co_return Fail("http2: timeout writing the answer");
      }
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return Fail("http2: stream closed");
      continue;
    }
    std::size_t n = std::min(chars.size(), limit - out_.Size());
    out_.Append(chars.first(n));
    chars = chars.subspan(n);
    resumeData();
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Http2Stream::Flush() {
  if (gone()) co_return Fail("http2: stream closed");
  if (!header_sent_ && !commit(false)) co_return Fail("http2: stream closed");
  if (has_body_) resumeData();
  co_return Result<void>{};
}

asio::awaitable<Result<engine::ConnPtr>> Http2Stream::Hijack() {
  if (status_ != 0 || written_ > 0) cut_short_ = true;
  co_return Fail("http.Hijacker interface is not supported");
}

void Http2Stream::finish() {
  if (gone()) return;
  if (cut_short_) {
    abandon();
  } else if (!header_sent_) {
    commit(true);
  } else if (declared_length_ && written_ < *declared_length_ && !is_head_) {
    // Fewer bytes than declared: the client must not take the answer for a whole one.
    abandon();
  } else if (!ended_) {
    ended_ = true;
    resumeData();
  }
}

void Http2Stream::abandon() {
  if (gone()) return;
  if (header_sent_ && has_body_ && !ended_) {
    // What the handler wrote still goes out, then the reset: the client sees how far the
    // answer came, and that it broke off.
    abandoned_ = true;
    resumeData();
    return;
  }
  reset(NGHTTP2_INTERNAL_ERROR);
}

asio::awaitable<void> Http2Stream::Serve(http::Handler& handler) {
  // A cancelled handler sees its operations fail with "operation aborted", as any other
  // network error, rather than an exception at its next co_await.
  co_await asio::this_coro::throw_if_cancelled(false);
  if (gone()) co_return;  // reset before the handler could start
  serving_ = true;
  bool panicked = false;
  try {
    co_await handler.Serve(req_, *this);
  } catch (const std::exception& e) {
    conn_.LogError(std::string("http: panic serving ") + req_.remote_addr.address + ": " + e.what());
    panicked = true;
  } catch (...) {
    conn_.LogError("http: panic serving " + req_.remote_addr.address + ": unknown exception");
    panicked = true;
  }
  serving_ = false;
  if (panicked)
    abandon();
  else
    finish();
}

asio::awaitable<bool> Http2Stream::wait(asio::steady_timer& timer, std::chrono::steady_clock::duration timeout) {
  timer.expires_after(timeout);
  auto [ec] = co_await timer.async_wait(kUseTuple);
  co_return ec == asio::error::operation_aborted;
}

}  // namespace kyr::endpoint::http2
