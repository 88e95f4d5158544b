#include "endpoint/middleware/header_rules.h"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <cctype>

#include "common/http_text.h"

namespace kyr::endpoint::middleware {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::string_view kEmpty = "_EMPTY_";
constexpr std::string_view kDelete = "_DELETE_";
constexpr std::string_view kCookieDelete = "_COOKIE_DELETE_";
constexpr std::string_view kCookieAdd = "_COOKIE_ADD_";
constexpr std::string_view kCookieEmpty = "_COOKIE_EMPTY_";

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Cookie pairs are built the way browsers and Go's net/http read them back: a name cannot
// break the header line, and a value keeps only cookie-octets (quoted when it has a blank
// or comma).
std::string cookiePair(std::string_view name, std::string_view value) {
  std::string out;
  for (char c : name) out += (c == '\r' || c == '\n') ? '-' : c;
  out += '=';
  std::string v;
  for (unsigned char c : value) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\') v += static_cast<char>(c);
  }
  if (v.find_first_of(" ,") != std::string::npos) v = '"' + v + '"';
  return out + v;
}

}  // namespace

std::pair<std::string, std::string> getHeaderAction(std::string_view value) {
  std::string_view trimmed = trimSpace(value);
  std::string upper = toUpper(trimmed);
  if (upper == kEmpty || upper == kDelete) return {upper, ""};
  for (auto action : {kCookieDelete, kCookieAdd, kCookieEmpty}) {
    if (upper.starts_with(action))
      return {std::string(action), std::string(trimSpace(trimmed.substr(action.size())))};
  }
  return {"", ""};
}

void UpdateHeaders(Request& req, const HeaderRules& rules) {
  auto& head = req.head;
  for (const auto& [key, value] : rules) {
    std::string lower = toLower(key);
    if (lower == "x-real-ip" || lower == "x-forwarded-for") continue;
    if (lower == "host") {
      // The Host is the request's own, not a header to edit: set as written, never an action.
      head.set(bhttp::field::host, value);
      continue;
    }
    std::string name = common::CanonicalHeaderKey(key);
    auto [action, argument] = getHeaderAction(value);
    if (action.empty()) {
      head.set(name, value);
    } else if (action == kEmpty) {
      head.set(name, "");
    } else if (action == kDelete) {
      head.erase(name);
    } else if (action == kCookieAdd) {
      std::string pair = cookiePair(key, argument);
      auto it = head.find(bhttp::field::cookie);
      if (it != head.end() && !it->value().empty())
        head.set(bhttp::field::cookie, std::string(it->value()) + "; " + pair);
      else
        head.set(bhttp::field::cookie, pair);
    }
    // _COOKIE_DELETE_ and _COOKIE_EMPTY_ are recognised and change nothing.
  }
}

std::vector<std::string> GetHeaderValues(std::string_view name, const Request& req) {
  std::vector<std::string> values;
  auto [first, last] = req.head.equal_range(name);
  for (auto it = first; it != last; ++it) values.emplace_back(it->value());
  return values;
}

void DelHeader(std::string_view name, Request& req) { req.head.erase(name); }

void DelQuery(std::string_view name, Request& req) {
  auto parsed = common::ParseQuery(req.RawQuery());
  if (!parsed) return;  // a query that does not parse is left as the client sent it
  for (auto it = parsed->begin(); it != parsed->end();) {
    it = boost::beast::iequals(it->first, name) ? parsed->erase(it) : std::next(it);
  }
  std::string target(req.Path());
  std::string query = common::EncodeQuery(*parsed);
  if (!query.empty()) target += "?" + query;
  req.head.target(target);
}

}  // namespace kyr::endpoint::middleware
