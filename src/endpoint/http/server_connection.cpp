#include "endpoint/http/server_connection.h"

#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <ctime>
#include <exception>

#include "common/http_text.h"
#include "common/time_format.h"
#include "endpoint/http/body_parsing.h"
#include "endpoint/http/conn_adaptors.h"
#include "engine/io/shared_conn.h"

namespace kyr::endpoint::http {
namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// A body shorter than this that the handler ends without flushing gets a Content-Length;
// a longer one is sent chunked.
constexpr std::size_t kPendingLimit = 4 * 1024;
// Output is sent once this much is framed; a write at least this big skips the copy.
constexpr std::size_t kOutLimit = 16 * 1024;
// An unread request body up to this size on the wire (chunk framing included) is skipped to
// keep the connection; a longer one costs more than a new connection.
constexpr std::size_t kMaxDrain = 256 * 1024;

std::span<const char> asChars(std::span<const std::byte> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

bool validFieldName(const bhttp::fields::value_type& field) {
  // A name Beast knows is one of the registered names, spelled in another case at most.
  if (field.name() != bhttp::field::unknown) return true;
  return common::IsHeaderToken(field.name_string());
}

// Header values reach the wire on one line: a CR or LF in a value would start a new header
// (response splitting), so it becomes a blank.
void appendFieldValue(std::string& out, std::string_view value) {
  std::size_t start = out.size();
  out.append(value);
  if (!std::memchr(value.data(), '\r', value.size()) && !std::memchr(value.data(), '\n', value.size())) return;
  std::replace_if(out.begin() + start, out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
}

void appendNumber(std::string& out, std::uint64_t n, int base = 10) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, base);
  out.append(buf, end);
}

bool hasToken(std::string_view list, std::string_view token) {
  for (auto item : bhttp::token_list(list)) {
    if (boost::beast::iequals(item, token)) return true;
  }
  return false;
}

}  // namespace

ServerConnection::ServerConnection(const asio::any_io_executor& ex, const HandlerPtr& handler,
                                   const ServerOptions& options, engine::ConnPtr conn)
    : handler_(handler), options_(options), conn_(std::move(conn)), executor_(ex) {
  req_.tls = options_.tls;
  req_.remote_addr = conn_->RemoteAddr();
  req_.local_addr = conn_->LocalAddr();
  out_.reserve(kOutLimit + kReadChunk);
}

asio::awaitable<void> ServerConnection::Run() {
  // The watchdog runs beside the session on its own timer and only closes the connection,
  // so the session needs no strand: it is one coroutine, resumed by one completion at a time.
  watchdog_ = ConnWatchdog::Start(executor_, conn_,
                                  std::min({options_.header_timeout, options_.body_timeout,
                                            options_.write_timeout, options_.idle_timeout}));
  // Stopped however the session ends, so the watchdog's timer does not keep running.
  struct StopOnExit {
    ConnWatchdog& dog;
    ~StopOnExit() { dog.Stop(); }
  } stop_on_exit{*watchdog_};
  co_await session();
  if (!hijacked_) (void)conn_->Close();
}

asio::awaitable<void> ServerConnection::session() {
  for (bool first = true;; first = false) {
    // After an answer, the next request waits for one turn of the event loop: the answer went
    // out without one, so other connections come first, and by then the client's next request
    // has often arrived (a read that finds nothing yet is a system call for nothing).
    if (!first) co_await asio::post(executor_, asio::use_awaitable);
    // The head's reads are awaited here rather than in a coroutine of their own: one frame
    // fewer per request.
    beginHead();
    HeadResult head;
    // Between requests the idle limit applies; once a head has begun, the header limit bounds
    // the whole head from its first byte, however slowly the rest trickles in.
    Clock::time_point head_deadline{};
    while ((head = parseHead()) == HeadResult::kNeedMore) {
      bool begun = head_consumed_ > 0 || in_.size() > 0;
      if (begun && head_deadline == Clock::time_point{}) head_deadline = Clock::now() + options_.header_timeout;
      auto space = beginFill(begun ? head_deadline : Clock::now() + options_.idle_timeout);
      auto r = co_await conn_->Read(space);
      endFill(r);
      if (!r) {
        head = HeadResult::kEnd;
        break;
      }
    }
    if (head == HeadResult::kEnd) co_return;
    if (head != HeadResult::kOk) {
      co_await reject(head);
      co_return;
    }
    startRequest();
    try {
      co_await handler_->Serve(req_, *this);
    } catch (const std::exception& e) {
      logError(std::string("http: panic serving ") + req_.remote_addr.address + ": " + e.what());
      co_return;
    } catch (...) {
      logError("http: panic serving " + req_.remote_addr.address + ": unknown exception");
      co_return;
    }
    if (hijacked_) co_return;
    // The end of the answer goes out from here rather than through sendOut: one coroutine
    // frame fewer per request.
    finish();
    if (!out_.empty()) {
      // Most answers fit the socket's buffer: written at once, the connection goes straight
      // back to reading instead of waiting a turn of the event loop for the write to complete.
      auto out = std::as_bytes(std::span<const char>(out_));
      auto now = writeNow(out);
      if (!now) co_return;
      if (*now < out.size()) {
        arm(options_.write_timeout);
        auto sent = co_await conn_->Write(out.subspan(*now));
        if (!endSend(sent)) co_return;
      }
      out_.clear();
    }
    if (!keep_alive_ || broken_) co_return;
    if (!parser_->is_done() && !(co_await drainBody())) co_return;
  }
}

std::span<std::byte> ServerConnection::beginFill(Clock::time_point deadline) {
  auto buf = in_.prepare(kReadChunk);
  watchdog_->ArmAt(deadline);
  return {static_cast<std::byte*>(buf.data()), buf.size()};
}

void ServerConnection::endFill(const Result<std::size_t>& n) {
  disarm();
  if (n) in_.commit(*n);
}

asio::awaitable<Result<std::size_t>> ServerConnection::fill(Clock::duration timeout) {
  auto space = beginFill(Clock::now() + timeout);
  auto n = co_await conn_->Read(space);
  endFill(n);
  co_return n;
}

void ServerConnection::beginHead() {
  parser_.emplace();
  // Our own checks below give the precise answer; Beast's limit only bounds its scanning.
  parser_->header_limit(static_cast<std::uint32_t>(options_.max_header_bytes + options_.max_request_line));
  parser_->body_limit(boost::none);
  head_consumed_ = 0;
  line_checked_ = false;
}

ServerConnection::HeadResult ServerConnection::parseHead() {
  for (;;) {
    if (in_.size() == 0) return HeadResult::kNeedMore;
    boost::beast::error_code ec;
    std::string_view seen(static_cast<const char*>(in_.data().data()), in_.size());
    std::size_t used = parser_->put(in_.data(), ec);
    if (ec == bhttp::error::header_limit) return HeadResult::kHeaderTooLarge;
    if (ec && ec != bhttp::error::need_more) return HeadResult::kBadRequest;
    bool done = !ec && parser_->is_header_done();
    // The request line must fit its own limit, the whole head its limit; a head that is
    // still incomplete past a limit will never fit.
    if (!line_checked_) {
      std::size_t line_end = seen.find('\n');
      if ((line_end == std::string_view::npos ? seen.size() : line_end) > options_.max_request_line)
        return HeadResult::kUriTooLong;
      line_checked_ = line_end != std::string_view::npos;
    }
    if (head_consumed_ + (done ? used : seen.size()) > options_.max_header_bytes)
      return HeadResult::kHeaderTooLarge;
    head_consumed_ += used;
    in_.consume(used);
    if (done) break;
    if (ec || used == 0) return HeadResult::kNeedMore;
  }
  auto& head = parser_->get().base();
  if (head.version() >= 11 && head.find(bhttp::field::host) == head.end()) return HeadResult::kBadRequest;
  // A length and a chunked coding together make the body's end ambiguous (request smuggling).
  if (parser_->chunked() && head.find(bhttp::field::content_length) != head.end())
    return HeadResult::kBadRequest;
  // A body whose last coding is not chunked has no end the server can find; taken as empty, it
  // would be read as the next request.
  if (!parser_->chunked() && head.find(bhttp::field::transfer_encoding) != head.end())
    return HeadResult::kBadRequest;
  return HeadResult::kOk;
}

void ServerConnection::startRequest() {
  // The parser keeps only its body state after the head; the fields move to the request.
  req_.head = std::move(parser_->get().base());
  req_.content_length.reset();
  if (auto length = parser_->content_length(); length && !parser_->chunked()) req_.content_length = *length;
  req_.chunked = parser_->chunked();
  req_.body = this;
  parser_->eager(true);  // fill the handler's buffer with as much body as is at hand

  resp_fields_.clear();
  pending_.clear();
  status_ = 0;
  header_sent_ = false;
  chunked_ = false;
  keep_alive_ = parser_->keep_alive();
  expect_continue_ = false;
  continue_sent_ = false;
  if (auto it = req_.head.find(bhttp::field::expect); it != req_.head.end())
    expect_continue_ = boost::beast::iequals(it->value(), "100-continue");
  is_head_ = req_.head.method() == bhttp::verb::head;
  declared_length_.reset();
  written_ = 0;
}

asio::awaitable<void> ServerConnection::reject(HeadResult result) {
  unsigned status = result == HeadResult::kUriTooLong       ? 414
                    : result == HeadResult::kHeaderTooLarge ? 431
                                                            : 400;
  std::string body = std::to_string(status) + " " + std::string(bhttp::obsolete_reason(bhttp::status(status)));
  out_.clear();
  out_ += "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  appendNumber(out_, body.size());
  out_ += "\r\n\r\n";
  out_ += body;
  (void)co_await sendOut();
}

asio::awaitable<Result<std::size_t>> ServerConnection::Read(std::span<std::byte> buf) {
  if (hijacked_) co_return Fail("http: connection has been hijacked");
  if (broken_) co_return Fail("http: invalid read on a broken request body");
  if (!parser_ || parser_->is_done() || buf.empty()) co_return 0;
  if (expect_continue_ && !continue_sent_ && !header_sent_) {
    continue_sent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (auto sent = co_await send(kContinue); !sent) co_return std::unexpected(sent.error());
  }
  for (;;) {
    if (in_.size() > 0) {
      auto [used, got, ec] = ParseBodyInto(*parser_, in_, buf);
      body_wire_bytes_ += used;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec && ec != bhttp::error::need_more) co_return breakBody(Error(ec));
      if (got > 0 || parser_->is_done()) co_return got;
      if (!ec && used > 0) continue;  // framing only (a chunk header); parse on
      // The parser waits for the rest of a framing element it holds whole: bounded here, or
      // a client could grow the buffer without end.
      if (parser_->chunked()) {
        auto framing = CheckChunkFraming({static_cast<const char*>(in_.data().data()), in_.size()},
                                         options_.max_header_bytes);
        if (!framing) co_return breakBody(framing.error());
      }
    }
    auto r = co_await fill(options_.body_timeout);
    if (!r) {
      if (engine::IsEndOfStream(r.error())) co_return breakBody(Error("unexpected EOF", engine::EndOfStreamCode()));
      co_return breakBody(r.error());
    }
  }
}

std::unexpected<Error> ServerConnection::breakBody(Error error) {
  broken_ = true;
  keep_alive_ = false;
  return std::unexpected(std::move(error));
}

asio::awaitable<bool> ServerConnection::drainBody() {
  std::byte scratch[4096];
  // Counted on the wire: chunk framing costs as much to skip as body bytes do.
  std::uint64_t start = body_wire_bytes_;
  while (!parser_->is_done()) {
    auto n = co_await Read(scratch);
    if (!n) co_return false;
    if (body_wire_bytes_ - start > kMaxDrain) co_return false;
  }
  co_return true;
}

bool ServerConnection::bodyAllowed() const {
  unsigned s = status_ == 0 ? 200 : status_;
  return !(s / 100 == 1 || s == 204 || s == 304);
}

void ServerConnection::commitHeader(bool final) {
  if (status_ == 0) status_ = 200;
  header_sent_ = true;
  bool upgrade = status_ == 101;
  bool body_allowed = bodyAllowed();

  // A client waiting for "100 Continue" that never came may still send its body or not;
  // the connection cannot be trusted for another request.
  if (expect_continue_ && !continue_sent_ && !parser_->is_done()) keep_alive_ = false;

  out_ += "HTTP/1.1 ";
  appendNumber(out_, status_);
  out_ += ' ';
  out_ += bhttp::obsolete_reason(bhttp::status(status_));
  out_ += "\r\n";
  // One pass writes the fields and takes the framing ones out of them.
  bool has_length = false;
  bool has_date = false;
  for (const auto& field : resp_fields_) {
    switch (field.name()) {
      case bhttp::field::transfer_encoding:
        // The server owns the framing; a handler's own coding would disagree with it.
        continue;
      case bhttp::field::content_length: {
        // At most one valid length goes out, and it bounds what the handler may write.
        if (has_length || !body_allowed) continue;
        std::uint64_t n = 0;
        auto v = field.value();
        auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec != std::errc() || ptr != v.data() + v.size()) continue;
        declared_length_ = n;
        has_length = true;
        break;
      }
      case bhttp::field::connection:
        if (upgrade) break;
        if (hasToken(field.value(), "close")) keep_alive_ = false;
        continue;  // the server writes its own
      case bhttp::field::date:
        has_date = true;
        break;
      default:
        if (!validFieldName(field)) continue;
        break;
    }
    out_.append(field.name_string());
    out_ += ": ";
    appendFieldValue(out_, field.value());
    out_ += "\r\n";
  }
  if (!has_date) {
    out_ += "Date: ";
    out_ += common::CurrentHttpDate();
    out_ += "\r\n";
  }
  if (!upgrade && body_allowed && !has_length) {
    if (final && !(is_head_ && pending_.empty())) {
      out_ += "Content-Length: ";
      appendNumber(out_, pending_.size());
      out_ += "\r\n";
      declared_length_ = pending_.size();
    } else if (!final && !is_head_ && req_.head.version() >= 11) {
      chunked_ = true;
      out_ += "Transfer-Encoding: chunked\r\n";
    } else if (!final && !is_head_) {
      keep_alive_ = false;  // an HTTP/1.0 client reads such a body up to the close
    }
  }
  if (!upgrade) {
    if (!keep_alive_)
      out_ += "Connection: close\r\n";
    else if (req_.head.version() < 11)
      out_ += "Connection: keep-alive\r\n";
  }
  out_ += "\r\n";
}

Result<void> ServerConnection::endSend(const Result<std::size_t>& sent) {
  disarm();
  if (!sent) {
    keep_alive_ = false;
    return std::unexpected(sent.error());
  }
  return {};
}

Result<std::size_t> ServerConnection::writeNow(std::span<const std::byte> data) {
  if (!conn_->WritesWithoutWaiting()) return 0;
  std::span<const std::byte> pieces[] = {data};
  auto n = conn_->WriteAvailable(pieces);
  if (!n) keep_alive_ = false;
  return n;
}

asio::awaitable<Result<void>> ServerConnection::send(std::span<const char> data) {
  auto bytes = std::as_bytes(data);
  auto now = writeNow(bytes);
  if (!now) co_return std::unexpected(now.error());
  if (*now == bytes.size()) co_return Result<void>{};
  arm(options_.write_timeout);
  auto sent = co_await conn_->Write(bytes.subspan(*now));
  co_return endSend(sent);
}

asio::awaitable<Result<void>> ServerConnection::sendOut() {
  if (out_.empty()) co_return Result<void>{};
  auto r = co_await send(out_);
  out_.clear();
  co_return r;
}

std::optional<Result<void>> ServerConnection::holdBody(std::span<const char> data) {
  if (data.empty()) return Result<void>{};
  if (declared_length_ && written_ + data.size() > *declared_length_)
    return Fail("http: wrote more than the declared Content-Length");
  // Room for the piece and its chunk framing below the send threshold.
  if (!is_head_ && out_.size() + data.size() + 32 >= kOutLimit) return std::nullopt;
  written_ += data.size();
  if (is_head_) return Result<void>{};
  if (chunked_) {
    appendNumber(out_, data.size(), 16);
    out_ += "\r\n";
  }
  out_.append(data.data(), data.size());
  if (chunked_) out_ += "\r\n";
  return Result<void>{};
}

asio::awaitable<Result<void>> ServerConnection::writeBody(std::span<const char> data) {
  if (auto held = holdBody(data)) co_return std::move(*held);
  written_ += data.size();
  if (chunked_) {
    appendNumber(out_, data.size(), 16);
    out_ += "\r\n";
  }
  if (data.size() >= kOutLimit) {
    if (auto r = co_await sendOut(); !r) co_return r;
    if (auto r = co_await send(data); !r) co_return r;
  } else {
    out_.append(data.data(), data.size());
  }
  if (chunked_) out_ += "\r\n";
  if (out_.size() >= kOutLimit) co_return co_await sendOut();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ServerConnection::Write(std::span<const std::byte> data) {
  if (hijacked_) co_return Fail("http: connection has been hijacked");
  if (!bodyAllowed())
    co_return Fail("http: request method or response status code does not allow body");
  auto chars = asChars(data);
  if (!header_sent_) {
    if (resp_fields_.find(bhttp::field::content_length) == resp_fields_.end() &&
        pending_.size() + chars.size() <= kPendingLimit) {
      pending_.append(chars.data(), chars.size());
      co_return Result<void>{};
    }
    commitHeader(false);
    if (!pending_.empty()) {
      std::string held;
      held.swap(pending_);
      auto r = co_await writeBody(held);
      held.clear();
      pending_.swap(held);  // keep the capacity for the next request
      if (!r) co_return r;
    }
  }
  // A small piece is only framed into the output: no coroutine frame for it.
  if (auto held = holdBody(chars)) co_return std::move(*held);
  co_return co_await writeBody(chars);
}

asio::awaitable<Result<void>> ServerConnection::Flush() {
  if (hijacked_) co_return Fail("http: connection has been hijacked");
  if (!header_sent_) {
    commitHeader(false);
    std::string held;
    held.swap(pending_);
    auto r = co_await writeBody(held);
    held.clear();
    pending_.swap(held);
    if (!r) co_return r;
  }
  co_return co_await sendOut();
}

void ServerConnection::finish() {
  if (!header_sent_) {
    commitHeader(true);
    if (!is_head_) out_ += pending_;
    written_ = pending_.size();
  } else if (chunked_) {
    out_ += "0\r\n\r\n";
  }
  // A body shorter than its declared length leaves the client waiting for the rest.
  if (declared_length_ && written_ < *declared_length_ && !is_head_) keep_alive_ = false;
}

asio::awaitable<Result<engine::ConnPtr>> ServerConnection::Hijack() {
  if (hijacked_) co_return Fail("http: connection has been hijacked");
  if (status_ != 0 && !header_sent_) {
    commitHeader(false);
    out_ += pending_;
  }
  if (auto r = co_await sendOut(); !r) co_return std::unexpected(r.error());
  hijacked_ = true;
  // The connection's new owner sets its own limits.
  watchdog_->Stop();
  if (in_.size() == 0) co_return conn_;
  // What was read past the upgrade request comes first for the new owner.
  auto replay = std::make_shared<engine::SharedConn>(conn_);
  replay->ResetBuf({static_cast<const std::byte*>(in_.data().data()), in_.size()});
  in_.consume(in_.size());
  co_return replay;
}

void ServerConnection::logError(std::string_view text) {
  if (options_.error_log) options_.error_log(text);
}

}  // namespace kyr::endpoint::http
