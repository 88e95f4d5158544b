// Turns the header block of an HTTP/2 request stream into the head a handler sees.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "endpoint/http/request.h"
#include "endpoint/http/server.h"

namespace kyr::endpoint::http2 {

namespace bhttp = boost::beast::http;

// Takes the fields one by one as they are decoded (nghttp2 has already checked them against
// HTTP/2's rules: lower-case names, pseudo-fields first and complete, no connection-specific
// fields) and fills the request head:
// - ":method" and ":path" (the authority for CONNECT) as method and target, version 2.0;
// - ":authority" as the Host field, in place of any Host the client sent as well;
// - the "cookie" crumbs, which HTTP/2 sends as separate fields, joined by "; " into one;
// - other names in their canonical spelling ("x-real-ip" -> "X-Real-Ip").
// The body's length is the declared Content-Length; without one it is unknown and the request
// counts as chunked, unless the stream ended with its header block (no body).
class RequestHeadBuilder {
 public:
  explicit RequestHeadBuilder(const http::ServerOptions& limits) : limits_(limits) {}

  void Add(std::string_view name, std::string_view value);
  // Fills `req` and gives 0, or the status to answer at once without the handler: 414 for a
  // path longer than the request line limit, 431 for a block larger than the head limit,
  // 400 for a request without a host.
  unsigned Finish(http::Request& req, bool end_stream);

 private:
  const http::ServerOptions& limits_;
  bhttp::request_header<> head_;
  std::size_t size_ = 0;  // as HPACK counts it: name, value and 32 per field
  std::string method_;
  std::string path_;
  std::string authority_;
  std::string host_;
  std::string cookie_;
  std::string content_length_;
  bool has_content_length_ = false;
};

}  // namespace kyr::endpoint::http2
