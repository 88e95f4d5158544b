// The "Range" request field: which parts of a file of known size a client asks for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kyr::endpoint::file_browser {

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  // "bytes 0-99/1000"
  std::string ContentRange(std::int64_t size) const;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class RangeError { kInvalid, kNoOverlap };

// Parses "bytes=0-99,200-,-50" against a file of `size` bytes. Ranges that start past the
// end are dropped; when that leaves none, the answer is kNoOverlap. An empty field gives no
// ranges.
std::expected<std::vector<ByteRange>, RangeError> ParseRange(std::string_view field, std::int64_t size);

}  // namespace kyr::endpoint::file_browser
