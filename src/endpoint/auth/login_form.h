// The login page's form: credentials and the page to return to, read from the posted body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kyr::endpoint::auth {

struct LoginForm {
  // First values of "kyr-username" and "kyr-password"; both empty without "kyr-username".
  std::string user;
  std::string password;
  // The decoded "redirectUrl", when it is a path on this site.
  std::optional<std::string> return_target;
  // Why "redirectUrl" did not decode, when it did not.
  std::optional<Error> return_target_error;
};

// Parses a URL-encoded login form; fails with the form parser's error.
Result<LoginForm> ParseLoginForm(std::string_view body);

// True for a return target that stays on this site: a path, not "//host" or "/\host" (which
// browsers read as another site), with nothing that could break out of the Location header.
bool IsLocalTarget(std::string_view target);

}  // namespace kyr::endpoint::auth
