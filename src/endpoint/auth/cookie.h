// The few cookie rules the login page needs: reading one cookie of a request and writing a
// Set-Cookie line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "endpoint/http/request.h"

namespace kyr::endpoint::auth {

// The value of the first cookie named `name` in the request's Cookie headers.
std::optional<std::string> RequestCookie(const http::Request& req, std::string_view name);
// The same for the value of one Cookie header.
std::optional<std::string> CookieFromHeader(std::string_view header, std::string_view name);

// A domain a browser would accept in a cookie: a host name or an IPv4 address, with no port.
bool IsCookieDomain(std::string_view domain);

struct SetCookie {
  std::string name;
  std::string value;
  std::string path;
  // Left out when it is not a valid cookie domain (for example a host with a port).
  std::string domain;
  std::optional<std::chrono::system_clock::time_point> expires;
  // Deletes the cookie at once ("Max-Age=0").
  bool delete_now = false;
};

// The Set-Cookie header value.
std::string FormatSetCookie(const SetCookie& cookie);

}  // namespace kyr::endpoint::auth
