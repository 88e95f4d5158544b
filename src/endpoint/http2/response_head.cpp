#include "endpoint/http2/response_head.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "common/http_text.h"
#include "common/time_format.h"

namespace kyr::endpoint::http2 {
namespace {

bool validName(const bhttp::fields::value_type& field) {
  // A name Beast knows is one of the registered names, spelled in another case at most.
  if (field.name() != bhttp::field::unknown) return true;
  return common::IsHeaderToken(field.name_string());
}

bool connectionSpecific(bhttp::field name) {
  switch (name) {
    case bhttp::field::connection:
    case bhttp::field::keep_alive:
    case bhttp::field::proxy_connection:
    case bhttp::field::transfer_encoding:
    case bhttp::field::upgrade:
    case bhttp::field::te:
      return true;
    default:
      return false;
  }
}

std::optional<std::uint64_t> parseLength(std::string_view v) {
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

ResponseHead::ResponseHead(unsigned status, const bhttp::fields& fields, const ResponseFraming& framing) {
  text_.reserve(256);
  char code[8];
  auto [end, ec] = std::to_chars(code, code + sizeof code, status);
  add(":status", std::string_view(code, end - code), false);
  bool has_date = false;
  for (const auto& field : fields) {
    auto name = field.name();
    if (connectionSpecific(name) || !validName(field)) continue;
    if (name == bhttp::field::content_length) {
      if (content_length_ || !framing.body_allowed) continue;
      content_length_ = parseLength(field.value());
      if (!content_length_) continue;
    }
    if (name == bhttp::field::date) has_date = true;
    add(field.name_string(), field.value(), true);
  }
  if (!content_length_ && framing.body_allowed && framing.length_if_unset) {
    content_length_ = framing.length_if_unset;
    add("content-length", std::to_string(*content_length_), false);
  }
  if (!has_date) add("date", common::CurrentHttpDate(), false);

  // The text is complete: the pointers into it stay valid from here on.
  nv_.reserve(offsets_.size() / 3);
  for (std::size_t i = 0; i < offsets_.size(); i += 3) {
    auto* name = reinterpret_cast<std::uint8_t*>(text_.data() + offsets_[i]);
    nv_.push_back(nghttp2_nv{name, name + offsets_[i + 1], offsets_[i + 1], offsets_[i + 2], NGHTTP2_NV_FLAG_NONE});
  }
}

void ResponseHead::add(std::string_view name, std::string_view value, bool lower_name) {
  offsets_.push_back(text_.size());
  offsets_.push_back(name.size());
  offsets_.push_back(value.size());
  for (char c : name) text_ += lower_name && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  // A line break in a value would split the field for a client that turns the answer back
  // into HTTP/1.1, and HTTP/2 peers reject it outright.
  for (char c : value) text_ += c == '\r' || c == '\n' || c == '\0' ? ' ' : c;
}


}  // namespace kyr::endpoint::http2
