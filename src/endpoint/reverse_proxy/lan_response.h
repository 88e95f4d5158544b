// Reads one response of the LAN service from a connection: the head, then the body in pieces
// as the client takes them, so no body is ever held whole.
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

class LanResponse {
 public:
  using Parser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

  // `head_request`: the answer to HEAD has no body whatever its header says.
  LanResponse(engine::ConnPtr conn, bool head_request);

  // Reads up to the end of the final head (interim 1xx answers other than 101 are skipped).
  asio::awaitable<Result<void>> ReadHead();
  // Bytes of the LAN service's answer seen so far (0 means the service sent nothing).
  std::size_t BytesReceived() const { return received_; }

  const boost::beast::http::response_header<>& Head() { return parser_->get().base(); }
  unsigned Status() { return parser_->get().result_int(); }
  bool HasContentLength() { return parser_->content_length().has_value(); }
  // The body length the answer declares, when it declares one.
  std::optional<std::uint64_t> ContentLength() {
    auto length = parser_->content_length();
    return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
  }

  // The next body bytes; 0 at the end of the body.
  asio::awaitable<Result<std::size_t>> ReadBody(std::span<std::byte> out);
  // The body was read to its end and the service keeps the connection open.
  bool Reusable() { return parser_->is_done() && parser_->keep_alive(); }
  // Bytes read past the head (after a protocol switch: the first bytes of the new protocol).
  std::string TakeBuffered();

 private:
  asio::awaitable<Result<void>> fill();
  void resetParser();

  engine::ConnPtr conn_;
  bool head_request_;
  boost::beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  std::size_t received_ = 0;
  bool eof_ = false;
};

}  // namespace kyr::endpoint::reverse_proxy
