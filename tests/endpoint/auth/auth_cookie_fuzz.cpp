// Fuzz target: a Cookie header from the client, the login token it carries, and a Host used
// as the cookie domain must never crash the login page nor put a second attribute or a line
// break into the Set-Cookie line.
#include <cstdint>
#include <string>
#include <string_view>

#include "endpoint/auth/cookie.h"
#include "endpoint/auth/jwt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kyr::endpoint::auth;
  using namespace std::string_view_literals;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto value = CookieFromHeader(input, "_kyr_auth")) {
    if (value->find(';') != std::string::npos) __builtin_trap();
    (void)VerifyHmacJwt(*value, "secret");
  }
  std::string line = FormatSetCookie({.name = "_kyr_auth", .value = "v", .path = "/", .domain = std::string(input)});
  if (line.find_first_of("\r\n\0"sv) != std::string::npos) __builtin_trap();
  std::size_t attributes = 0;
  for (char c : line) attributes += c == ';';
  if (attributes > 2) __builtin_trap();
  return 0;
}
