// The login-page middleware: a form (or a credentials header for non-browser clients) that
// issues a signed "_kyr_auth" cookie, with optional one-time codes appended to the password.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "endpoint/auth/otp.h"
#include "endpoint/http/handler.h"

namespace kyr::endpoint::auth {

struct CookieAuthPageConfig {
  // Empty means the request's host.
  std::string domain;
  // HMAC key of the cookie token; empty means a random one per middleware.
  std::string secret;
  // A duration such as "24h" or "1h30m"; empty or unparsable means 24 hours.
  std::string validity;
};

struct AuthPageConfig {
  std::string username;
  std::string password;
  CookieAuthPageConfig cookie;
  OtpSettings otp;
};

inline constexpr std::string_view kAuthCookieName = "_kyr_auth";
inline constexpr std::string_view kSignOutPath = "/kyr_auth/sign_out";

using Clock = std::function<std::chrono::system_clock::time_point()>;

// `clock` gives the current time (tests move it; the default is the system clock).
http::HandlerPtr MiddlewareAuthPage(AuthPageConfig config, http::HandlerPtr next, Clock clock = {});

}  // namespace kyr::endpoint::auth
