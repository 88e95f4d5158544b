/*
 * Converts between byte counts and text in power-of-two units. Reading splits the text into runs
 * of digits and runs of letters, then scales the first run by the unit named in the second.
 * Writing picks the largest unit that fits and prints the quotient. The two directions do not
 * round-trip: "1.50 KiB" splits at the point and reads back as 1.
 */
#include "common/byte_units.h"

#include <array>
#include <cstdio>
#include <vector>

namespace kyr::common {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::int64_t GetBytes(std::string_view text) {
  std::vector<std::string_view> tokens;
  for (std::size_t i = 0; i < text.size() && tokens.size() < 3;) {
    bool digit = isDigit(text[i]);
    if (!digit && !isLetter(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && (digit ? isDigit(text[j]) : isLetter(text[j]))) ++j;
    tokens.push_back(text.substr(i, j - i));
    i = j;
  }
  // More than two tokens are fine: only the first two count.
  if (tokens.size() < 2) return 0;

  // A number too large for 64 bits reads as 0, as does a word in first place.
  std::int64_t n = 0;
  for (char c : tokens[0]) {
    // The bound is tested before the multiplication, so n * 10 plus the digit stays within
    // INT64_MAX; signed overflow would be undefined behaviour.
    if (!isDigit(c) || n > (INT64_MAX - (c - '0')) / 10) return 0;
    n = n * 10 + (c - '0');
  }

  std::string unit;
  for (char c : tokens[1]) unit += static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
  static constexpr std::array<std::pair<const char*, int>, 6> kUnits = {
      {{"kib", 10}, {"mib", 20}, {"gib", 30}, {"tib", 40}, {"pib", 50}, {"eib", 60}}};
  for (const auto& [name, shift] : kUnits)
    if (unit == name) return static_cast<std::int64_t>(static_cast<std::uint64_t>(n) << shift);
  return n;
}

std::string BytesConvert(std::uint64_t count) {
  // Ordered from largest to smallest, so the first unit not above count wins: 1536 stops at KiB
  // and gives 1536 / 1024 = "1.50". Below 1024 nothing matches and the divisor stays 1.
  static constexpr std::array<std::pair<int, const char*>, 6> kUnits = {
      {{60, "EiB"}, {50, "PiB"}, {40, "TiB"}, {30, "GiB"}, {20, "MiB"}, {10, "KiB"}}};
  int shift = 0;
  const char* unit = "B";
  for (const auto& [s, name] : kUnits) {
    if (count >= (std::uint64_t{1} << s)) {
      shift = s;
      unit = name;
      break;
    }
  }
  float value = static_cast<float>(count) / static_cast<float>(std::uint64_t{1} << shift);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(value));
  std::string text = buf;
  if (text.ends_with(".00")) text.resize(text.size() - 3);
  return text + " " + unit;
}

}  // namespace kyr::common
