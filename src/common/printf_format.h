// printf-style formatting into a string, for the texts that keep their C format strings.
#pragma once

#include <cstdarg>
#include <string>

namespace kyr::common {

// Formats `format` with `args` (left untouched for the caller to va_end).
std::string VFormat(const char* format, va_list args);

}  // namespace kyr::common
