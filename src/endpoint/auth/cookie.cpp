/*
 * Reads single cookies from request headers and builds Set-Cookie values. Reading returns the
 * first match in header order and skips malformed pairs. Writing leaves out a domain that fails
 * the check here instead of reporting an error.
 */
#include "endpoint/auth/cookie.h"

#include <boost/beast/core/string.hpp>

#include <cctype>

#include "common/time_format.h"

namespace kyr::endpoint::auth {
namespace {

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isIpv4(std::string_view s) {
  int parts = 0;
  while (true) {
    std::size_t n = 0;
    int value = 0;
    while (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n])) && n < 3) value = value * 10 + (s[n++] - '0');
    if (n == 0 || value > 255) return false;
    ++parts;
    s.remove_prefix(n);
    if (s.empty()) return parts == 4;
    if (s.front() != '.' || parts == 4) return false;
    s.remove_prefix(1);
  }
}

}  // namespace

std::optional<std::string> RequestCookie(const http::Request& req, std::string_view name) {
  // Beast keeps fields of the same name next to each other, so the walk can stop at the first
  // other name.
  for (auto it = req.head.find(http::bhttp::field::cookie);
       it != req.head.end() && it->name() == http::bhttp::field::cookie; ++it) {
    if (auto value = CookieFromHeader(it->value(), name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> CookieFromHeader(std::string_view header, std::string_view name) {
  std::string_view rest = header;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view pair = trimSpaces(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos || trimSpaces(pair.substr(0, eq)) != name) continue;
    std::string_view value = trimSpaces(pair.substr(eq + 1));
    // The length test keeps a lone quote from being taken as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

bool IsCookieDomain(std::string_view domain) {
  if (domain.empty() || domain.size() > 255) return false;
  // Tested first because the name rules below demand a letter, which an address lacks.
  if (isIpv4(domain)) return true;
  if (domain.front() == '.') domain.remove_prefix(1);
  if (domain.empty() || domain.back() == '.') return false;
  bool letter = false;
  std::size_t label = 0;
  // Starting as if after a dot makes a leading hyphen or dot fail like one at the start of a later
  // label.
  char last = '.';
  for (char c : domain) {
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      letter = true;
      ++label;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      ++label;
    } else if (c == '-') {
      if (last == '.') return false;
      ++label;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      label = 0;
    } else {
      return false;  // a port, a blank, a control character
    }
    if (label > 63) return false;
    last = c;
  }
  return letter && last != '-';
}

std::string FormatSetCookie(const SetCookie& cookie) {
  std::string line = cookie.name + "=" + cookie.value;
  if (!cookie.path.empty()) line += "; Path=" + cookie.path;
  if (IsCookieDomain(cookie.domain)) {
    std::string_view d = cookie.domain;
    // IsCookieDomain refuses an empty domain, so front() is valid here.
    if (d.front() == '.') d.remove_prefix(1);
    line += "; Domain=";
    line += d;
  }
  if (cookie.expires) {
    std::string when = common::FormatRfc1123Utc(*cookie.expires);
    // Cookies name the zone GMT.
    if (when.ends_with("UTC")) when.replace(when.size() - 3, 3, "GMT");
    line += "; Expires=" + when;
  }
  // For a deletion the value is empty, giving for example "_kyr_auth=; Path=/; Domain=example.com;
  // Max-Age=0".
  if (cookie.delete_now) line += "; Max-Age=0";
  return line;
}

}  // namespace kyr::endpoint::auth
