/*
 * Turns the text of a Range field into start and length pairs that lie within a file of known
 * size, and formats such a pair for Content-Range. One malformed item makes the whole field
 * invalid, while an item that starts past the end is dropped and remembered, so that the two
 * failures can be told apart.
 */
#include "endpoint/file_browser/byte_ranges.h"

#include <charconv>

namespace kyr::endpoint::file_browser {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A non-negative decimal that fills the whole text.
bool parseNumber(std::string_view s, std::int64_t& out) {
  if (s.empty() || s.front() == '-' || s.front() == '+') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars stops at the first character that is no digit, so the end check refuses "12x"; a
  // number too large for 64 bits sets `ec`.
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string ByteRange::ContentRange(std::int64_t size) const {
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
}

std::expected<std::vector<ByteRange>, RangeError> ParseRange(std::string_view field, std::int64_t size) {
  std::vector<ByteRange> ranges;
  if (field.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  if (!field.starts_with(kPrefix)) return std::unexpected(RangeError::kInvalid);
  field.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    auto comma = field.find(',');
    std::string_view range_text = trim(field.substr(0, comma));
    if (!range_text.empty()) {
      auto dash = range_text.find('-');
      if (dash == std::string_view::npos) return std::unexpected(RangeError::kInvalid);
      std::string_view first = trim(range_text.substr(0, dash));
      std::string_view last = trim(range_text.substr(dash + 1));
      ByteRange r;
      bool overlaps = true;
      if (first.empty()) {
        // "-n": the last n bytes.
        std::int64_t n = 0;
        if (!parseNumber(last, n)) return std::unexpected(RangeError::kInvalid);
        // With a size of 1000, "-50" gives start 950 and length 50, while "-2000" is cut to the
        // whole file.
        if (n > size) n = size;
        r.start = size - n;
        r.length = size - r.start;
      } else {
        std::int64_t start = 0;
        if (!parseNumber(first, start)) return std::unexpected(RangeError::kInvalid);
        if (start >= size) {
          // Begins past the end: skipped, and only an error when nothing else is left.
          no_overlap = true;
          overlaps = false;
        } else {
          r.start = start;
          if (last.empty()) {
            r.length = size - start;
          } else {
            std::int64_t end = 0;
            if (!parseNumber(last, end) || start > end) return std::unexpected(RangeError::kInvalid);
            // Both ends are inclusive: for 1000 bytes, "200-1999" ends at 999 and has length 999 -
            // 200 + 1 = 800.
            if (end >= size) end = size - 1;
            r.length = end - start + 1;
          }
        }
      }
      if (overlaps) ranges.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    field.remove_prefix(comma + 1);
  }
  // A field with nothing but empty items, such as "bytes=,", is no error: it yields no ranges, as
  // an empty field does.
  if (no_overlap && ranges.empty()) return std::unexpected(RangeError::kNoOverlap);
  return ranges;
}

}  // namespace kyr::endpoint::file_browser
