// HTTP basic authentication with one configured user.
#pragma once

#include <string>

#include "endpoint/http/handler.h"

namespace kyr::endpoint::auth {

inline constexpr std::string_view kBasicRealm = "Enter username and password";

// Admits requests whose basic credentials match and strips them before passing the request
// on, so the service behind never sees the password; others get 401 with the realm.
http::HandlerPtr MiddlewareBasicAuthentication(std::string username, std::string password, http::HandlerPtr next);

}  // namespace kyr::endpoint::auth
