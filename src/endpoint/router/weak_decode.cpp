/*
 * Converts single JSON values to text, flags and unsigned numbers, accepting other scalar types
 * where a sensible conversion exists. Each decoder switches on the JSON type and either sets `out`
 * or returns an error naming the setting's path. There are two kinds of error: a type that cannot
 * be converted at all, and a value of an accepted type that does not parse or fit.
 */
#include "endpoint/router/weak_decode.h"

#include <charconv>
#include <cmath>

namespace kyr::endpoint::router::weak_detail {
namespace {

std::string named(const std::string& path) { return "'" + (path.empty() ? std::string("(root)") : path) + "'"; }

std::unexpected<Error> unconvertible(const Json& j, const std::string& path, std::string_view type) {
  return Fail(named(path) + " expected type '" + std::string(type) + "', got unconvertible type '" +
              j.type_name() + "', value: '" + j.dump() + "'");
}

std::unexpected<Error> unparsable(const std::string& text, const std::string& path, std::string_view type) {
  return Fail("cannot parse " + named(path) + " as " + std::string(type) + ": \"" + text + "\"");
}

// Reads an unsigned number with an optional base prefix: "0x" hexadecimal, "0o" or a leading
// "0" octal, "0b" binary.
bool parseUnsigned(std::string_view text, std::uint64_t& out) {
  // Examples: "0x1F" is 31, "0b101" is 5, and "010" is 8. A lone "0" stays decimal, and "08" fails
  // because 8 is not an octal digit.
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16, text.remove_prefix(2);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    base = 2, text.remove_prefix(2);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'O')) {
    base = 8, text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8, text.remove_prefix(1);
  }
  if (text.empty()) return false;
  // The whole text must be used up, so "12ab" fails; signs and blanks are not accepted, and a
  // number beyond 64 bits sets the error code.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

Result<void> decodeText(const Json& j, std::string& out, const std::string& path) {
  switch (j.type()) {
    case Json::value_t::string: out = j.get<std::string>(); return {};
    case Json::value_t::boolean: out = j.get<bool>() ? "1" : "0"; return {};
    case Json::value_t::number_integer: out = std::to_string(j.get<std::int64_t>()); return {};
    case Json::value_t::number_unsigned: out = std::to_string(j.get<std::uint64_t>()); return {};
    case Json::value_t::number_float: {
      char buf[512];
      // Fixed notation avoids exponents: 1.5e3 becomes "1500". The buffer has room for the longest
      // finite double.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, j.get<double>(), std::chars_format::fixed);
      out = ec == std::errc() ? std::string(buf, end) : j.dump();
      return {};
    }
    // Null, arrays and objects end here.
    default: return unconvertible(j, path, "string");
  }
}

Result<void> decodeFlag(const Json& j, bool& out, const std::string& path) {
  switch (j.type()) {
    case Json::value_t::boolean: out = j.get<bool>(); return {};
    case Json::value_t::number_integer: out = j.get<std::int64_t>() != 0; return {};
    case Json::value_t::number_unsigned: out = j.get<std::uint64_t>() != 0; return {};
    case Json::value_t::number_float: out = j.get<double>() != 0; return {};
    case Json::value_t::string: {
      const auto& s = j.get_ref<const std::string&>();
      // Only these spellings count, and empty text is false; "yes" or "tRuE" is an error.
      if (s.empty() || s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
        out = false;
      } else if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
        out = true;
      } else {
        return unparsable(s, path, "a boolean");
      }
      return {};
    }
    default: return unconvertible(j, path, "bool");
  }
}

Result<void> decodeUnsigned(const Json& j, std::uint64_t& out, std::uint64_t max, const std::string& path) {
  std::uint64_t v = 0;
  switch (j.type()) {
    case Json::value_t::number_unsigned: v = j.get<std::uint64_t>(); break;
    case Json::value_t::number_integer: {
      auto i = j.get<std::int64_t>();
      if (i < 0) return unparsable(j.dump(), path, "an unsigned number");
      v = static_cast<std::uint64_t>(i);
      break;
    }
    case Json::value_t::number_float: {
      double f = j.get<double>();
      // The negated comparison also catches NaN. The upper bound is 2^64, beyond which the cast
      // would be undefined; fractions are cut off, so 3.9 becomes 3.
      if (!(f >= 0) || f >= 18446744073709551616.0) return unparsable(j.dump(), path, "an unsigned number");
      v = static_cast<std::uint64_t>(std::trunc(f));
      break;
    }
    case Json::value_t::boolean: v = j.get<bool>() ? 1 : 0; break;
    case Json::value_t::string: {
      const auto& s = j.get_ref<const std::string&>();
      // Empty text is accepted and leaves the value at 0.
      if (!s.empty() && !parseUnsigned(s, v)) return unparsable(s, path, "an unsigned number");
      break;
    }
    default: return unconvertible(j, path, "unsigned number");
  }
  // This limit applies to every input form: with a `max` of 255, both 256 and "0x100" fail. `out`
  // is set only afterwards, so an error leaves the caller's value untouched.
  if (v > max) return unparsable(j.is_string() ? j.get<std::string>() : j.dump(), path, "an unsigned number");
  out = v;
  return {};
}

Result<void> notAnObject(const Json& j, const std::string& path) { return unconvertible(j, path, "map"); }

}  // namespace kyr::endpoint::router::weak_detail
