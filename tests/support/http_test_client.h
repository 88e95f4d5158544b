// A minimal HTTP/1.1 client over any connection, for tests of servers: sends raw bytes and
// parses responses one at a time, so tests can pipeline, send malformed heads and see the
// exact framing the server chose.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>

#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/result.h"
#include "engine/io/stream.h"

namespace kyr::test {

struct HttpTestResponse {
  unsigned status = 0;
  boost::beast::http::fields fields;
  std::string body;
  bool chunked = false;
  bool keep_alive = false;

  std::string Field(std::string_view name) const {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : std::string(it->value());
  }
};

class HttpTestClient {
 public:
  explicit HttpTestClient(engine::ConnPtr conn) : conn_(std::move(conn)) {}

  asio::awaitable<Result<void>> Send(std::string_view raw);
  // Reads one response; `head_only` for the answer to a HEAD request (no body follows).
  asio::awaitable<Result<HttpTestResponse>> Receive(bool head_only = false);
  // Reads until the server closes and returns the raw bytes (for hijacked connections).
  asio::awaitable<std::string> ReadToEnd();
  // Reads exactly `n` raw bytes (after a response that switched protocols).
  asio::awaitable<Result<std::string>> ReadRaw(std::size_t n);

  engine::Conn& Conn() { return *conn_; }

 private:
  engine::ConnPtr conn_;
  boost::beast::flat_buffer buf_;
};

}  // namespace kyr::test
