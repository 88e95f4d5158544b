/*
 * Puts a newly requested access token into each message that needs a key. The three setters share
 * fetchToken, which hands the blocking request to a pool with one thread, so the requests of one
 * provider run one after another. Pings and work connections succeed untouched while their flag is
 * off, and a failed fetch leaves the message's key as it was.
 */
#include "engine/auth/oidc_setter.h"

#include "common/blocking_call.h"

namespace kyr::engine::auth {

// The audience is passed as the only scope; when it is empty, the request carries no scope field.
OidcAuthProvider::OidcAuthProvider(config::BaseConfig base, const config::OidcClientConfig& oidc)
    : base_(std::move(base)),
      credentials_(std::make_shared<ClientCredentials>(ClientCredentialsConfig{
          .client_id = oidc.OidcClientID,
          .client_secret = oidc.OidcClientSecret,
          .token_url = oidc.OidcTokenEndpointURL,
          .scopes = {oidc.OidcAudience},
          .endpoint_params = oidc.OidcAdditionalEndpointParams,
      })) {}

// Destruction blocks until the requests given to the pool have ended; one request may take two
// attempts of up to 30 seconds each.
OidcAuthProvider::~OidcAuthProvider() { blocking_.join(); }

asio::awaitable<Result<std::string>> OidcAuthProvider::fetchToken() {
  // The pool task owns a reference to the credentials for as long as the request runs.
  auto request = [credentials = credentials_] { return credentials->Token(); };
  auto token = co_await RunBlocking(blocking_, std::move(request));
  if (!token) co_return Fail(token.error().Wrap("couldn't generate OIDC token for login: "));
  co_return token;
}

asio::awaitable<Result<void>> OidcAuthProvider::SetLogin(msg::Login& login) {
  auto token = co_await fetchToken();
  if (!token) co_return Fail(token.error());
  login.PrivilegeKey = std::move(*token);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> OidcAuthProvider::SetPing(msg::Ping& ping) {
  if (!base_.AuthenticateHeartBeats) co_return Result<void>{};
  auto token = co_await fetchToken();
  if (!token) co_return Fail(token.error());
  ping.PrivilegeKey = std::move(*token);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> OidcAuthProvider::SetNewWorkConn(msg::NewWorkConn& conn) {
  if (!base_.AuthenticateNewWorkConns) co_return Result<void>{};
  auto token = co_await fetchToken();
  if (!token) co_return Fail(token.error());
  conn.PrivilegeKey = std::move(*token);
  co_return Result<void>{};
}

}  // namespace kyr::engine::auth
