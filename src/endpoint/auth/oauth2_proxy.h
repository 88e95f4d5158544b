// Delegation to an external OAuth2 proxy server: a sub-request asks it whether the visitor is
// signed in; if not, the visitor's request goes to that server, which starts its sign-in.
#pragma once

#include <string>

#include "common/result.h"
#include "endpoint/http/handler.h"

namespace kyr::endpoint::auth {

struct OAuth2ProxyConfig {
  // Base URL of the OAuth2 proxy server.
  std::string server;
  // Path prefix of that server's own endpoints; "/oauth2" when empty or "/".
  std::string proxy_prefix;
};

// The path prefix the provider's pages live under.
std::string OAuth2ProxyPrefix(const OAuth2ProxyConfig& config);

// A reverse proxy to `server` that forwards requests unchanged in path and query and does not
// check the server's certificate. Fails when `server` is not an absolute URL.
Result<http::HandlerPtr> GetOAuth2Proxy(const std::string& server);

// Passes a request on when "<server><prefix>/auth" answers 202 to a copy of its headers;
// otherwise sets "X-Auth-Request-Redirect" to the visitor's URL and hands the request to
// `proxy`. A failed sub-request answers 401 with "error: " and the cause.
http::HandlerPtr MiddlewareOAuth2ProxyAuthentication(OAuth2ProxyConfig config, http::HandlerPtr next,
                                                     http::HandlerPtr proxy);

}  // namespace kyr::endpoint::auth
