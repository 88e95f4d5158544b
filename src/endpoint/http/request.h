// The request side of the handler interface: what a handler sees of one HTTP request.
#pragma once

#include <boost/beast/http/message.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/result.h"
#include "engine/io/stream.h"

namespace kyr::endpoint::http {

namespace bhttp = boost::beast::http;

// The request body, streamed from the connection as the handler reads it; never buffered whole.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads the next bytes of the body into `buf` (non-empty); 0 means the body has ended.
  // A client that breaks off mid-body gives an error.
  virtual asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) = 0;
};

// A body with no bytes: the default of a request built outside the server.
BodyReader& EmptyBody();

// One request as the server parsed it. Middlewares may edit the head (headers, target) before
// passing the request on; the body can be read once.
struct Request {
  // Method, target, version and header fields.
  bhttp::request_header<> head;
  // The length the client declared; empty when the body is chunked or absent.
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  engine::Addr remote_addr;
  engine::Addr local_addr;
  // True when the connection the request came on is TLS.
  bool tls = false;
  BodyReader* body = &EmptyBody();

  bhttp::verb Method() const { return head.method(); }
  std::string_view Target() const { return head.target(); }
  // The target up to "?", and the text after it (without the "?").
  std::string_view Path() const;
  std::string_view RawQuery() const;
  // The Host header as the client sent it (with any port).
  std::string_view Host() const;
  // The client asks to switch protocols ("Connection: upgrade" with an "Upgrade" header).
  bool IsUpgrade() const;

  // Reads the rest of the body into one string; fails once it passes `limit` bytes.
  asio::awaitable<Result<std::string>> ReadBody(std::size_t limit);
};

}  // namespace kyr::endpoint::http
