/*
 * Picks the auth middleware by the provider's type text and wraps the base handler in it. Settings
 * that cannot be used become a handler standing in for the endpoint rather than an error, so they
 * do not stop the caller's setup; only a failed OAuth2 proxy is passed up. Form and token settings
 * go through the weak decoder into console types, then into the types used here.
 */
#include "endpoint/router/provider_auth.h"

#include "console/custom_map.h"
#include "endpoint/auth/auth_token.h"
#include "endpoint/auth/basic_auth.h"
#include "endpoint/auth/not_available.h"
#include "endpoint/auth/oauth2_proxy.h"
#include "endpoint/router/weak_decode.h"

namespace kyr::endpoint::router {

// Weak typing lets a setting be written as another JSON type, such as a number given as text; a
// value that cannot be converted makes the whole result an error.
Result<auth::AuthPageConfig> AuthPageConfigOf(const console::CustomMap& config) {
  auto decoded = WeakDecode<console::AuthProviderAuthPageConfig>(config);
  if (!decoded) return Fail(decoded.error());
  return auth::AuthPageConfig{
      .username = std::move(decoded->Username),
      .password = std::move(decoded->Password),
      .cookie = {.domain = std::move(decoded->Cookie.Domain),
                 .secret = std::move(decoded->Cookie.Secret),
                 .validity = std::move(decoded->Cookie.Validity)},
      .otp = {.enabled = decoded->OTP.Enabled,
              .algorithm = decoded->OTP.Algorithm,
              .digits = decoded->OTP.Digits,
              .period = decoded->OTP.Period,
              .secret = std::move(decoded->OTP.Secret)},
  };
}

Result<AuthTokenConfig> AuthTokenConfigOf(const console::CustomMap& config) {
  auto decoded = WeakDecode<console::AuthProviderAuthTokenConfig>(config);
  if (!decoded) return Fail(decoded.error());
  return AuthTokenConfig{std::move(decoded->AuthToken), std::move(decoded->KeyQueryParameter),
                         std::move(decoded->KeyHeaderName)};
}

Result<ProtectedHandler> ProtectWithProvider(const std::string& provider_name, const AuthProviderMap& providers,
                                             http::HandlerPtr base, OAuth2Store& oauth2) {
  // This handler is built without `base`, so the endpoint's content cannot be reached through it.
  // The empty prefix and null proxy mean that there is no provider route to add.
  auto notAvailable = [&](std::string problem) {
    return ProtectedHandler{auth::MiddlewareAuthHandlerNotAvailable(provider_name, std::move(problem)), {}, {}};
  };
  auto it = providers.find(provider_name);
  if (it == providers.end() || it->second == nullptr) return notAvailable(std::string(kNotAvailable));
  const console::AuthConfig& provider = *it->second;
  const console::CustomMap& config = provider.Config;

  if (provider.Provider == "basic") {
    return ProtectedHandler{auth::MiddlewareBasicAuthentication(console::GetString(config, "username"),
                                                                console::GetString(config, "password"),
                                                                std::move(base)),
                            {}, {}};
  }
  if (provider.Provider == "auth_page") {
    auto page = AuthPageConfigOf(config);
    if (!page) return notAvailable(page.error().Text());
    return ProtectedHandler{auth::MiddlewareAuthPage(std::move(*page), std::move(base)), {}, {}};
  }
  if (provider.Provider == "auth_token") {
    auto token = AuthTokenConfigOf(config);
    if (!token) return notAvailable(token.error().Text());
    return ProtectedHandler{auth::MiddlewareAuthToken(std::move(token->token), std::move(token->query_key),
                                                      std::move(token->header_name), std::move(base)),
                            {}, {}};
  }
  if (provider.Provider == "oauth2_proxy") {
    auth::OAuth2ProxyConfig settings{console::GetString(config, "server"), console::GetString(config, "proxyPrefix")};
    // The store is keyed by provider name, so endpoints naming the same provider and server get
    // the same proxy.
    auto proxy = oauth2.Get(provider_name, settings.server);
    if (!proxy) return Fail(proxy.error());
    // The prefix must be taken before `settings` is moved into the middleware below.
    std::string prefix = auth::OAuth2ProxyPrefix(settings);
    return ProtectedHandler{auth::MiddlewareOAuth2ProxyAuthentication(std::move(settings), std::move(base), *proxy),
                            std::move(prefix), *proxy};
  }
  // A type that matches none of the branches ends here, and the comparisons are case-sensitive:
  // "Basic" is not "basic".
  return notAvailable(std::string(kNotAvailable));
}

}  // namespace kyr::endpoint::router
