// Parsing an HTTP body straight into a caller's buffer, for the parsers whose body is a
// buffer_body (the server's request bodies, the reverse proxy's LAN answers).
#pragma once

#include <boost/beast/core/error.hpp>

#include <cstddef>
#include <span>
#include <string_view>

#include "common/result.h"

namespace kyr::endpoint::http {

struct BodyParseStep {
  std::size_t used = 0;      // bytes of the input the parser consumed (framing included)
  std::size_t produced = 0;  // body bytes written into the destination
  boost::beast::error_code ec;
};

// Parses what `in` holds with `out` as the body's destination and consumes what was used.
template <typename Parser, typename DynamicBuffer>
BodyParseStep ParseBodyInto(Parser& parser, DynamicBuffer& in, std::span<std::byte> out) {
  auto& body = parser.get().body();
  body.data = out.data();
  body.size = out.size();
  BodyParseStep step;
  step.used = parser.put(in.data(), step.ec);
  in.consume(step.used);
  step.produced = out.size() - body.size;
  body.data = nullptr;
  body.size = 0;
  return step;
}

// The longest chunk-size line, extensions included, that a chunked body may carry. Senders
// put a few short extensions at most.
inline constexpr std::size_t kMaxChunkLine = 4 * 1024;

// Checks the bytes a chunked body's parser left unparsed while it waits for more: they are a
// chunk-size line not yet ended (after the line end of the previous chunk), or the last chunk
// with its trailers. The parser buffers such an element whole, so each must stay within its
// limit; fails once it can no longer fit.
inline Result<void> CheckChunkFraming(std::string_view unparsed, std::size_t max_trailers) {
  std::size_t start = unparsed.starts_with("\r\n") ? 2 : 0;
  std::size_t line_end = unparsed.find('\n', start);
  if (line_end == std::string_view::npos) line_end = unparsed.size();
  if (line_end - start > kMaxChunkLine) return Fail("http: chunk line too long");
  // A finished line that still waits for more is the last chunk's: trailers follow it.
  if (unparsed.size() - line_end > max_trailers) return Fail("http: trailer too large");
  return {};
}

}  // namespace kyr::endpoint::http
