/*
 * Gathers decoded header fields in Add and turns them into a request head in Finish. Fields that
 * must be joined, chosen between or parsed wait in strings of their own, while the others go
 * straight into the head. Finish comes once, after the last Add, because it moves the head out.
 */
#include "endpoint/http2/request_head.h"

#include <charconv>

#include "common/http_text.h"

namespace kyr::endpoint::http2 {

void RequestHeadBuilder::Add(std::string_view name, std::string_view value) {
  // Counted even for a field that is then dropped, so a block once over the limit stays over it
  // until Finish looks.
  size_ += name.size() + value.size() + 32;
  // Past the limit the request is answered 431; nothing more is kept of it.
  if (size_ > limits_.max_header_bytes + limits_.max_request_line) return;
  if (name.starts_with(':')) {
    if (name == ":method")
      method_ = value;
    else if (name == ":path")
      path_ = value;
    else if (name == ":authority")
      authority_ = value;
    return;  // ":scheme" says nothing the connection does not
  }
  if (name == "host") {
    host_ = value;
    return;
  }
  if (name == "cookie") {
    if (!cookie_.empty()) cookie_ += "; ";
    cookie_ += value;
    return;
  }
  if (name == "content-length") {
    content_length_ = value;
    has_content_length_ = true;
  }
  if (auto known = bhttp::string_to_field(name); known != bhttp::field::unknown)
    head_.insert(known, value);
  else
    head_.insert(common::CanonicalHeaderKey(name), value);
}

unsigned RequestHeadBuilder::Finish(http::Request& req, bool end_stream) {
  if (size_ > limits_.max_header_bytes + limits_.max_request_line) return 431;
  if (path_.size() > limits_.max_request_line) return 414;
  std::string_view host = authority_.empty() ? std::string_view(host_) : std::string_view(authority_);
  if (host.empty()) return 400;
  head_.method_string(method_);
  // method() depends on the method_string call above, so the method has to be set first.
  head_.target(head_.method() == bhttp::verb::connect ? authority_ : path_);
  head_.version(20);
  head_.set(bhttp::field::host, host);
  if (!cookie_.empty()) head_.set(bhttp::field::cookie, cookie_);

  req.content_length.reset();
  req.chunked = false;
  if (has_content_length_) {
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(content_length_.data(), content_length_.data() + content_length_.size(), n);
    // "12x" parses as 12 but stops before the x, so the pointer test refuses it; an empty or
    // overflowing value sets ec.
    if (ec != std::errc() || ptr != content_length_.data() + content_length_.size()) return 400;
    req.content_length = n;
  } else if (end_stream) {
    req.content_length = 0;
  } else {
    // A body of unknown length, which HTTP/1.1 would carry chunked.
    req.chunked = true;
  }
  req.head = std::move(head_);
  return 0;
}

}  // namespace kyr::endpoint::http2
