// User credentials as the endpoint middlewares receive them, and the one way they compare
// secrets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kyr::endpoint::auth {

struct UserPassword {
  std::string user;
  std::string password;
};

// Standard base64 of "user:password": the value of the headers that carry credentials of
// non-browser clients.
std::string SetAuth(std::string_view user, std::string_view password);

// The reverse of SetAuth: the user name is the text before the first ":". Empty when the
// value is not standard base64 or holds no ":".
std::optional<UserPassword> ParseAuth(std::string_view value);

// Compares a submitted secret with the configured one in time that depends on neither
// content nor length, so a remote client cannot guess it byte by byte.
bool SecretEquals(std::string_view submitted, std::string_view configured);

}  // namespace kyr::endpoint::auth
