// Shared-token authentication: the token comes in a query parameter or, when the query does
// not carry it, in a request header.
#pragma once

#include <string>

#include "endpoint/http/handler.h"

namespace kyr::endpoint::auth {

inline constexpr std::string_view kDefaultTokenKey = "kyr-token";

// `query_key` and `header_name` default to "kyr-token" when empty. A present query
// parameter decides even when the header holds the right token. An empty configured token
// admits nobody. On success both carriers are removed before the request goes on.
http::HandlerPtr MiddlewareAuthToken(std::string token, std::string query_key, std::string header_name,
                                     http::HandlerPtr next);

}  // namespace kyr::endpoint::auth
