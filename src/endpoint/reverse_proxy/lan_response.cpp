/*
 * Parses one HTTP response incrementally out of a single buffer that fill() tops up from the
 * connection. ReadHead must finish before ReadBody is called, and bytes read past the head stay in
 * the buffer, where ReadBody or TakeBuffered picks them up. The flag for the connection's end is
 * shared by both readers and stays set, so no read is tried after it.
 */
#include "endpoint/reverse_proxy/lan_response.h"

#include <boost/beast/http/error.hpp>

#include <limits>

namespace kyr::endpoint::reverse_proxy {
namespace {

namespace bhttp = boost::beast::http;

// Enough for the head and a short body in one read; long bodies take several.
constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::uint32_t kMaxHead = 1 << 20;

}  // namespace

LanResponse::LanResponse(engine::ConnPtr conn, bool head_request)
    : conn_(std::move(conn)), head_request_(head_request) {
  resetParser();
}

void LanResponse::resetParser() {
  parser_.emplace();
  parser_->header_limit(kMaxHead);
  // Beast's default limit would fail a large body; bodies are streamed in pieces here, so their
  // length costs no memory.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  // Must be set before the head is parsed. Otherwise a HEAD answer declaring 500 bytes would leave
  // the parser waiting for a body that never comes.
  if (head_request_) parser_->skip(true);
}

asio::awaitable<Result<void>> LanResponse::fill() {
  if (eof_) co_return Fail("unexpected EOF");
  auto n = co_await conn_->Read(std::span<std::byte>(static_cast<std::byte*>(buf_.prepare(kReadSize).data()), kReadSize));
  if (!n) {
    if (engine::IsEndOfStream(n.error())) eof_ = true;
    co_return std::unexpected(n.error());
  }
  buf_.commit(*n);
  received_ += *n;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> LanResponse::ReadHead() {
  for (;;) {
    while (!parser_->is_header_done()) {
      if (buf_.size() > 0) {
        boost::system::error_code ec;
        std::size_t used = parser_->put(buf_.data(), ec);
        buf_.consume(used);
        // need_more only means the head is still incomplete; the unparsed part stays buffered and
        // fill() appends to it.
        if (ec && ec != bhttp::error::need_more)
          co_return Fail("malformed HTTP response: " + ec.message(), ec);
        if (parser_->is_header_done()) break;
      }
      auto r = co_await fill();
      if (!r) {
        if (eof_) co_return Fail(received_ == 0 ? "EOF" : "unexpected EOF", engine::EndOfStreamCode());
        co_return r;
      }
    }
    unsigned status = Status();
    if (status >= 100 && status < 200 && status != 101) {
      // Only the parser starts over: the buffer may already hold the start of the next head, which
      // is parsed before another read.
      resetParser();  // an interim answer: the real one follows
      continue;
    }
    co_return Result<void>{};
  }
}

asio::awaitable<Result<std::size_t>> LanResponse::ReadBody(std::span<std::byte> out) {
  for (;;) {
    if (parser_->is_done()) co_return 0;
    if (buf_.size() > 0) {
      auto& body = parser_->get().body();
      body.data = out.data();
      // The parser lowers size by what it writes: with room for 1000 bytes and 300 written, 700
      // remains and produced is 300.
      body.size = out.size();
      boost::system::error_code ec;
      std::size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      std::size_t produced = out.size() - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer)
        co_return Fail("malformed HTTP response body: " + ec.message(), ec);
      if (produced > 0) co_return produced;
      if (parser_->is_done()) co_return 0;
      // Only framing such as a chunk-size line was consumed, so the rest of the buffer is tried
      // before waiting on the connection.
      if (used > 0 && ec != bhttp::error::need_more) continue;
    }
    auto r = co_await fill();
    if (!r) {
      if (!eof_) co_return std::unexpected(r.error());
      // A body without length ends with the connection.
      boost::system::error_code ec;
      // Fails when a declared length or chunking is unfinished: 4 bytes of a declared 10 are an
      // error, not an end.
      parser_->put_eof(ec);
      if (ec || !parser_->is_done()) co_return Fail("unexpected EOF", engine::EndOfStreamCode());
      co_return 0;
    }
  }
}

std::string LanResponse::TakeBuffered() {
  std::string rest(static_cast<const char*>(buf_.data().data()), buf_.size());
  buf_.consume(buf_.size());
  return rest;
}

}  // namespace kyr::endpoint::reverse_proxy
