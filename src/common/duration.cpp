/*
 * Turns nanosecond counts into unit-letter text and back. Formatting fills a fixed buffer from its
 * end towards its start, so the smallest unit is written first and each helper takes the current
 * start and returns the new one. Parsing walks the text once, reading a number, an optional
 * fraction and a unit per round and adding each to an unsigned total. The sign is set aside at the
 * start and applied only after the last round.
 */
#include "common/duration.h"

#include <cstdint>
#include <limits>

namespace kyr::common {
namespace {

// Writes v's fractional digits (prec of them) into buf ending at w, dropping trailing zeros;
// returns the new start and leaves the integer part in v.
std::size_t formatFraction(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>(v % 10);
    // Digits come out lowest first, so nothing is written before the first non-zero one: v =
    // 1500000 with prec 6 skips five zeros, writes "5" and then the point, and leaves v = 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Writes v in decimal so that it ends just before w, and returns the new start. Zero has its own
// branch because the loop would write no digit for it.
std::size_t formatInt(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest result, "-2562047h47m16.854775808s" for INT64_MIN, takes 25 bytes.
  char buf[32];
  std::size_t w = sizeof buf;
  std::int64_t count = d.count();
  bool negative = count < 0;
  // Negating INT64_MIN through unsigned arithmetic keeps the magnitude exact.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);

  if (u < 1'000'000'000ULL) {
    int prec = 0;
    buf[--w] = 's';
    // Reserves the byte in front of the "s" for the unit's prefix, which the branches below fill
    // in.
    --w;
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      buf[w] = 'n';
    } else if (u < 1'000'000ULL) {
      // "µ" is two bytes in UTF-8.
      --w;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
      prec = 3;
    } else {
      buf[w] = 'm';
      prec = 6;
    }
    w = formatFraction(buf, w, u, prec);
    w = formatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = formatFraction(buf, w, u, 9);
    // u now holds whole seconds. For 3723.5 s it is 3723: 3723 % 60 gives 3, then 62 % 60 gives 2,
    // then 1 is left, which makes "1h2m3.5s".
    w = formatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = formatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = formatInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Fail("time: invalid duration " + quoted(orig)); };
  std::uint64_t total = 0;
  bool negative = false;

  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return invalid();

  // One more than INT64_MAX, because the magnitude of INT64_MIN must pass while the sign is still
  // set aside. The positive case is narrowed by one after the loop.
  constexpr std::uint64_t kMax = std::uint64_t{1} << 63;
  while (!text.empty()) {
    if (!(text[0] == '.' || (text[0] >= '0' && text[0] <= '9'))) return invalid();

    // Integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (v > (kMax - 1) / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
      if (v > kMax) return invalid();
    }
    bool pre = i > 0;
    text.remove_prefix(i);

    // Fraction: kept as f / scale, digits beyond 64-bit precision are dropped.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      std::size_t j = 0;
      bool overflow = false;
      for (; j < text.size() && text[j] >= '0' && text[j] <= '9'; ++j) {
        // Dropped digits are still walked over, so that j ends at the unit.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t next = f * 10 + static_cast<std::uint64_t>(text[j] - '0');
        if (next > kMax) {
          overflow = true;
          continue;
        }
        f = next;
        scale *= 10;
      }
      post = j > 0;
      text.remove_prefix(j);
    }
    // A digit is needed on at least one side of the point: "1.s" and ".5s" pass, ".s" fails.
    if (!pre && !post) return invalid();

    // Unit: everything up to the next digit or point.
    std::size_t k = 0;
    while (k < text.size() && text[k] != '.' && !(text[k] >= '0' && text[k] <= '9')) ++k;
    if (k == 0) return Fail("time: missing unit in duration " + quoted(orig));
    std::string_view unit_text = text.substr(0, k);
    text.remove_prefix(k);

    std::uint64_t unit = 0;
    if (unit_text == "ns") unit = 1;
    else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") unit = 1000;
    else if (unit_text == "ms") unit = 1'000'000;
    else if (unit_text == "s") unit = 1'000'000'000ULL;
    else if (unit_text == "m") unit = 60ULL * 1'000'000'000ULL;
    else if (unit_text == "h") unit = 3600ULL * 1'000'000'000ULL;
    else return Fail("time: unknown unit " + quoted(unit_text) + " in duration " + quoted(orig));

    // Dividing the limit instead of multiplying v keeps the test itself from overflowing.
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", v is already one hour, f is 5 and scale is 10, so this adds 5 * (3.6e12 / 10)
      // = 1.8e12 ns. The cast cuts off any part of a nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  // Negating as unsigned lets a total of 2^63 become INT64_MIN without signed overflow.
  if (negative) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));
  if (total > kMax - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace kyr::common
