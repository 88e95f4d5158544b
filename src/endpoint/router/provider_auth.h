// Puts an endpoint's auth provider in front of its base handler.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "console/auth_provider.h"
#include "endpoint/auth/auth_page.h"
#include "endpoint/http/handler.h"
#include "endpoint/router/oauth2_store.h"

namespace kyr::endpoint::router {

using AuthProviderMap = std::map<std::string, std::shared_ptr<console::AuthConfig>>;

inline constexpr std::string_view kNotAvailable = "not available";

struct ProtectedHandler {
  http::HandlerPtr handler;
  // For "oauth2_proxy": the provider's path prefix, routed straight to its proxy.
  std::string provider_prefix;
  http::HandlerPtr provider_proxy;
};

// Wraps `base` in the middleware of the provider named `provider_name`. A provider that is
// missing, of an unknown type or with settings that do not decode gives the "not available"
// handler instead, so the endpoint is never served unprotected. Only an OAuth2 proxy that
// cannot be made fails.
Result<ProtectedHandler> ProtectWithProvider(const std::string& provider_name, const AuthProviderMap& providers,
                                             http::HandlerPtr base, OAuth2Store& oauth2);

// The settings of the "auth_page" and "auth_token" providers, decoded with weak typing.
Result<auth::AuthPageConfig> AuthPageConfigOf(const console::CustomMap& config);
struct AuthTokenConfig {
  std::string token;
  std::string query_key;
  std::string header_name;
};
Result<AuthTokenConfig> AuthTokenConfigOf(const console::CustomMap& config);

}  // namespace kyr::endpoint::router
