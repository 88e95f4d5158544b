// The header block of an HTTP/2 answer, built from what the handler set.
#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/beast/http/fields.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kyr::endpoint::http2 {

namespace bhttp = boost::beast::http;

struct ResponseFraming {
  // False for answers that carry no body (1xx, 204, 304): a Content-Length is left out.
  bool body_allowed = true;
  // The length to declare when the handler set none (a whole body held back until its end).
  std::optional<std::uint64_t> length_if_unset;
};

// ":status", then the handler's fields with names in lower case, as HTTP/2 requires. Fields
// that only describe an HTTP/1.1 connection (Connection, Keep-Alive, Proxy-Connection,
// Transfer-Encoding, Upgrade, TE) are left out (RFC 9113 section 8.2.2), and so are names that
// are not tokens; a CR, LF or NUL in a value becomes a blank. At most one valid Content-Length
// goes out. A Date is added when the handler set none.
class ResponseHead {
 public:
  ResponseHead(unsigned status, const bhttp::fields& fields, const ResponseFraming& framing);
  ResponseHead(const ResponseHead&) = delete;
  ResponseHead& operator=(const ResponseHead&) = delete;

  // Points into this object; valid while it lives.
  std::span<const nghttp2_nv> Fields() const { return nv_; }
  // The Content-Length that went into the block, if any.
  std::optional<std::uint64_t> ContentLength() const { return content_length_; }

 private:
  void add(std::string_view name, std::string_view value, bool lower_name);

  std::string text_;
  std::vector<std::size_t> offsets_;  // name start, name length, value length per field
  std::vector<nghttp2_nv> nv_;
  std::optional<std::uint64_t> content_length_;
};

}  // namespace kyr::endpoint::http2
