// Parsing an HTTP body straight into a caller's buffer, for the parsers whose body is a
// buffer_body (the server's request bodies, the reverse proxy's LAN answers).
#pragma once

#include <boost/beast/core/error.hpp>

#include <cstddef>
#include <span>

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

}  // namespace kyr::endpoint::http
