// One connection to the LAN service and the reader of its answers: the head, then the body in
// pieces as the client takes them, so no body is ever held whole. The read buffer lives with
// the connection, so a pooled connection serves request after request without a new one.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <optional>
#include <string>

#include "common/asio.h"
#include "common/result.h"
#include "engine/io/stream.h"

namespace kyr::endpoint::reverse_proxy {

class LanConnection {
 public:
  using Parser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

  explicit LanConnection(engine::ConnPtr conn) : conn_(std::move(conn)) {}

  const engine::ConnPtr& Conn() const { return conn_; }

  // Prepares for the answer to the request just sent. `head_request`: the answer to HEAD has
  // no body whatever its header says.
  void BeginResponse(bool head_request);
  // Takes the bytes at hand towards the final head (interim 1xx answers other than 101 are
  // skipped): true once that head is complete, false when more must be read first. The read
  // itself is awaited by the caller (ReadSpace, then EndRead), so it costs no coroutine frame.
  Result<bool> ParseHead();
  std::span<std::byte> ReadSpace();
  // Keeps what a read into ReadSpace gave; the end of the stream before the head is an error.
  Result<void> EndRead(const Result<std::size_t>& n);
  // For an idle connection, checks without waiting that the service has neither closed it nor
  // sent anything on it since the last answer. A stream that cannot read without waiting
  // always passes.
  bool QuietAndOpen();
  // Bytes of the LAN service's answer seen so far (0 means the service sent nothing).
  std::size_t BytesReceived() const { return received_; }

  const boost::beast::http::response_header<>& Head() { return parser_->get().base(); }
  // The answer's fields, for taking them over once status and length were read.
  boost::beast::http::fields& Fields() { return parser_->get().base(); }
  unsigned Status() { return parser_->get().result_int(); }
  bool HasContentLength() { return parser_->content_length().has_value(); }
  // The body length the answer declares, when it declares one.
  std::optional<std::uint64_t> ContentLength() {
    auto length = parser_->content_length();
    return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
  }

  // The next body bytes; 0 at the end of the body.
  asio::awaitable<Result<std::size_t>> ReadBody(std::span<std::byte> out);
  // The same without waiting: empty when the bytes at hand hold no more of the body. Most
  // short answers arrive whole with their head, so this saves a coroutine per piece.
  std::optional<Result<std::size_t>> ReadBuffered(std::span<std::byte> out);
  // The body was read to its end, the service keeps the connection open and sent nothing
  // more (bytes past an answer would be taken for the next one).
  bool Reusable() { return parser_->is_done() && parser_->keep_alive() && buf_.size() == 0 && !eof_; }
  // Bytes read past the head (after a protocol switch: the first bytes of the new protocol).
  std::string TakeBuffered();

 private:
  // Keeps what a read gave (false when it failed).
  bool endRead(const Result<std::size_t>& n);
  Error endOfStream() const;
  void resetParser();

  engine::ConnPtr conn_;
  bool head_request_ = false;
  boost::beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  std::size_t received_ = 0;
  bool eof_ = false;
};

}  // namespace kyr::endpoint::reverse_proxy
