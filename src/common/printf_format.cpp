/*
 * Formats in two vsnprintf passes, one to measure and one to write, each on its own copy of args
 * because a pass uses its list up.
 */
#include "common/printf_format.h"

#include <cstdio>

namespace kyr::common {

std::string VFormat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (size <= 0) return {};
  // The extra byte takes the terminating null, which is dropped again below.
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  va_copy(copy, args);
  std::vsnprintf(text.data(), text.size(), format, copy);
  va_end(copy);
  text.pop_back();
  return text;
}

}  // namespace kyr::common
