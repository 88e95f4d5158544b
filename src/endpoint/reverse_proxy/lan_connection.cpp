/*
 * Reads a LAN service's answers from one connection, the head first and then the body piece by
 * piece. The caller starts each answer with BeginResponse, alternates ParseHead with reads through
 * ReadSpace and EndRead until the head is complete, and then takes the body. Head and body share
 * one buffer, so bytes that arrive early wait there for the next step. Once the stream has ended,
 * `eof_` stays set for the life of the connection.
 */
#include "endpoint/reverse_proxy/lan_connection.h"

#include <boost/beast/http/error.hpp>

#include <limits>

#include "endpoint/http/body_parsing.h"

namespace kyr::endpoint::reverse_proxy {
namespace {

namespace bhttp = boost::beast::http;

// Enough for the head and a short body in one read; long bodies take several.
constexpr std::size_t kReadSize = 16 * 1024;
// Bounds both the head and, in ReadBuffered, a chunk's unfinished framing, at 1 MiB.
constexpr std::uint32_t kMaxHead = 1 << 20;

}  // namespace

// Must come before the other parser calls, since `parser_` is empty until then. Buffered bytes are
// kept.
void LanConnection::BeginResponse(bool head_request) {
  head_request_ = head_request;
  received_ = 0;
  resetParser();
}

void LanConnection::resetParser() {
  // A Beast parser reads one message only, so each answer, interim ones included, gets a new one.
  // The body limit is lifted because bodies are streamed and the default would fail long ones.
  parser_.emplace();
  parser_->header_limit(kMaxHead);
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  if (head_request_) parser_->skip(true);
}

std::span<std::byte> LanConnection::ReadSpace() {
  // The space may move at the next call and its bytes count only once committed, so each read
  // needs its EndRead before another ReadSpace.
  return {static_cast<std::byte*>(buf_.prepare(kReadSize).data()), kReadSize};
}

bool LanConnection::endRead(const Result<std::size_t>& n) {
  if (!n) {
    if (engine::IsEndOfStream(n.error())) eof_ = true;
    return false;
  }
  buf_.commit(*n);
  received_ += *n;
  return true;
}

bool LanConnection::QuietAndOpen() {
  if (eof_) return false;
  // What is read here is never committed, so after a false result the connection cannot be used
  // for another answer.
  const std::span<std::byte> space[] = {ReadSpace()};
  auto n = conn_->ReadAvailable(space);
  // Bytes on an idle connection answer no request of ours (a "408" before a close, say).
  return n && *n == 0;
}

Error LanConnection::endOfStream() const {
  // The count is not reset by interim answers, so a close after a "100" gives "unexpected EOF".
  return Error(received_ == 0 ? "EOF" : "unexpected EOF", engine::EndOfStreamCode());
}

Result<void> LanConnection::EndRead(const Result<std::size_t>& n) {
  if (endRead(n)) return {};
  if (eof_) return std::unexpected(endOfStream());
  return std::unexpected(n.error());
}

Result<bool> LanConnection::ParseHead() {
  for (;;) {
    while (!parser_->is_header_done()) {
      if (buf_.size() > 0) {
        boost::system::error_code ec;
        std::size_t used = parser_->put(buf_.data(), ec);
        buf_.consume(used);
        // An unfinished head is no failure: its unconsumed bytes stay in the buffer and are parsed
        // again with the next read.
        if (ec && ec != bhttp::error::need_more)
          return Fail("malformed HTTP response: " + ec.message(), ec);
        if (parser_->is_header_done()) break;
      }
      if (eof_) return std::unexpected(endOfStream());
      return false;
    }
    unsigned status = Status();
    // After "100" the loop goes on with the bytes already buffered, so a "200" behind it needs no
    // read. A "101" is final, as what follows it belongs to the new protocol.
    if (status >= 100 && status < 200 && status != 101) {
      resetParser();  // an interim answer: the real one follows
      continue;
    }
    return true;
  }
}

std::optional<Result<std::size_t>> LanConnection::ReadBuffered(std::span<std::byte> out) {
  for (;;) {
    if (parser_->is_done()) return 0;
    if (buf_.size() == 0) return std::nullopt;
    auto [used, produced, ec] = http::ParseBodyInto(*parser_, buf_, out);
    if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer)
      return Fail("malformed HTTP response body: " + ec.message(), ec);
    if (produced > 0) return produced;
    if (parser_->is_done()) return 0;
    // The parser may have consumed only chunk framing, with data right behind it, so it is asked
    // again; each repeat uses up bytes, which ends the loop.
    if (used > 0 && ec != bhttp::error::need_more) continue;
    // The parser holds a chunk's framing whole while it waits for the rest: bounded, or a
    // service could grow the buffer without end.
    if (parser_->chunked()) {
      auto framing = http::CheckChunkFraming({static_cast<const char*>(buf_.data().data()), buf_.size()}, kMaxHead);
      if (!framing) return std::unexpected(framing.error());
    }
    return std::nullopt;
  }
}

asio::awaitable<Result<std::size_t>> LanConnection::ReadBody(std::span<std::byte> out) {
  for (;;) {
    if (auto got = ReadBuffered(out)) co_return std::move(*got);
    if (!eof_) {
      auto space = ReadSpace();
      auto n = co_await conn_->Read(space);
      if (endRead(n)) continue;
      if (!eof_) co_return std::unexpected(n.error());
    }
    // A body without length ends with the connection.
    boost::system::error_code ec;
    // Ending the stream completes a body of undeclared length, but is an error when, say, 4 of 10
    // declared bytes came, so a cut-off body is not taken for a whole one.
    parser_->put_eof(ec);
    if (ec || !parser_->is_done()) co_return Fail("unexpected EOF", engine::EndOfStreamCode());
    co_return 0;
  }
}

std::string LanConnection::TakeBuffered() {
  std::string rest(static_cast<const char*>(buf_.data().data()), buf_.size());
  // Emptied so that the same bytes are not handed out twice.
  buf_.consume(buf_.size());
  return rest;
}

}  // namespace kyr::endpoint::reverse_proxy
