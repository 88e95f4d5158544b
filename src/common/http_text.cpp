/*
 * Checks and normalises header names, escapes text for URLs and HTML, and converts whole query
 * strings to and from a sorted multi-value map. The character tests are plain ASCII comparisons,
 * independent of the locale. Query building and parsing rest on the single-value escape and
 * unescape functions, and errors from unescaping are passed up with their text unchanged.
 */
#include "common/http_text.h"

#include <array>
#include <vector>

namespace kyr::common {
namespace {

// Characters allowed in an HTTP token (RFC 9110): visible ASCII but the separators.
constexpr auto kTokenChars = [] {
  // Starts all false, so control characters, the blank, DEL and bytes from 0x80 up stay refused
  // without being listed.
  std::array<bool, 256> table{};
  for (int c = 0x21; c < 0x7f; ++c) table[c] = true;
  for (unsigned char c : std::string_view("()<>@,;:\\\"/[]?={}")) table[c] = false;
  return table;
}();

// The unsigned parameter matters: a plain char may be negative for bytes from 0x80 up and would
// index before the table.
bool isTokenChar(unsigned char c) { return kTokenChars[c]; }

// Returns -1 for a character that is not a hexadecimal digit, which callers must test before
// combining digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool IsHeaderToken(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!isTokenChar(c)) return false;
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name)
    if (!isTokenChar(c)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // Decides the case of the next character, so "x-REQUEST-id" becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Spelled out as ASCII ranges on unsigned bytes, so each byte of a multi-byte UTF-8 character
    // is escaped on its own: "é" gives "%C3%A9".
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // Each character is replaced in one pass over the input, so the "&" of an entity just
      // written is not escaped again.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Two more characters must follow the "%": in "a%4" i is 1 and the size is 3, so the escape
      // is cut short and the error quotes "%4".
      if (i + 2 >= text.size()) return Fail("invalid URL escape \"" + std::string(text.substr(i)) + "\"");
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return Fail("invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"");
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    std::string escaped_key = QueryEscape(key);
    for (const auto& value : list) {
      // Any earlier pair has left at least its "=", so an empty out means this is the first pair.
      // A key with an empty list writes nothing.
      if (!out.empty()) out += '&';
      out += escaped_key;
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

Result<QueryValues> ParseQuery(std::string_view query) {
  QueryValues values;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    // Splitting comes before unescaping, so "%26" and "%3D" inside a key or value stay data and do
    // not act as separators.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    auto key = QueryUnescape(part.substr(0, eq));
    if (!key) return Fail(key.error());
    // Only the first "=" separates: "a=b=c" gives the value "b=c", and "a" alone gives an empty
    // value.
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!value) return Fail(value.error());
    values[*key].push_back(*value);
  }
  return values;
}

}  // namespace kyr::common
