// Byte quantities in power-of-two units: "10GiB" read as a count, a count shown as "1.50 KiB".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kyr::common {

// The first number and the first word of `text` (at most two tokens, runs of digits or of
// letters); KiB .. EiB multiply, any other word counts plain bytes. Anything but exactly
// two tokens gives 0, and "1.5GiB" reads as 1 because the point splits the number.
std::int64_t GetBytes(std::string_view text);

// "0 B", "1023 B", "1 KiB", "1.50 KiB", "5 GiB": two decimals unless they are ".00". The
// division is done in single precision, as the figures shown elsewhere are.
std::string BytesConvert(std::uint64_t count);

}  // namespace kyr::common
