/*
 * Chooses the setter by an exact comparison of the configured method, so "Token" or an empty
 * method is refused.
 */
#include "engine/auth/oidc_setter.h"
#include "engine/auth/setter.h"
#include "engine/auth/token_setter.h"

namespace kyr::engine::auth {

Result<std::unique_ptr<Setter>> NewAuthSetter(const config::ClientConfig& config) {
  // Both setters receive this base part, which carries the flags for heartbeats and work
  // connections.
  const config::BaseConfig& base = config;
  if (config.AuthenticationMethod == "token") {
    return std::make_unique<TokenAuthSetterVerifier>(base, config.Token);
  }
  if (config.AuthenticationMethod == "oidc") {
    return std::make_unique<OidcAuthProvider>(base, config);
  }
  return Fail("wrong authentication method: '" + config.AuthenticationMethod + "'");
}

}  // namespace kyr::engine::auth
