// JSON Web Tokens (RFC 7519) signed with HMAC: the value of the login cookie.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "common/result.h"

namespace kyr::endpoint::auth {

// Signs `claims` with HS256 under `secret`; the header is {"alg":"HS256","typ":"JWT"}.
Result<std::string> SignHs256(const nlohmann::json& claims, std::string_view secret);

// Checks the signature of `token` under `secret` and gives its claims. Only the HMAC methods
// (HS256, HS384, HS512) are accepted: any other "alg" (including "none" and the public-key
// ones, which would let a client pick how its token is checked) fails with
// "unexpected signing method: <alg>".
Result<nlohmann::json> VerifyHmacJwt(std::string_view token, std::string_view secret);

}  // namespace kyr::endpoint::auth
