// Duration text in both directions, in the unit-letter form users see and type:
// "2h0m0s", "1m4s", "3.21s", "1.5ms"; parsing "1h30m", "1.5h", "300ms", "2us", "-1m".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kyr::common {

// Hours, minutes and seconds with a fractional part ("1h2m3.5s"); below one second the
// largest fitting unit among ms, µs and ns ("1.5ms"); zero is "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// A possibly signed sequence of decimal numbers, each with an optional fraction and a unit
// (ns, us, µs, ms, s, m, h). "0" alone is accepted. Fails with
// `time: invalid duration "<text>"` and similar texts on malformed input or overflow.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace kyr::common
