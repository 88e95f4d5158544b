// Authentication with an access token from an OIDC provider (client-credentials grant).
#pragma once

#include <memory>

#include "engine/auth/client_credentials.h"
#include "engine/auth/setter.h"

namespace kyr::engine::auth {

class OidcAuthProvider : public Setter {
 public:
  OidcAuthProvider(config::BaseConfig base, const config::OidcClientConfig& oidc);
  ~OidcAuthProvider() override;

  // Each key is a freshly requested access token; timestamps are left alone.
  asio::awaitable<Result<void>> SetLogin(msg::Login& login) override;
  asio::awaitable<Result<void>> SetPing(msg::Ping& ping) override;
  asio::awaitable<Result<void>> SetNewWorkConn(msg::NewWorkConn& conn) override;

 private:
  asio::awaitable<Result<std::string>> fetchToken();

  config::BaseConfig base_;
  std::shared_ptr<const ClientCredentials> credentials_;
  // The token request blocks, so it runs here rather than on the caller's I/O thread.
  asio::thread_pool blocking_{1};
};

}  // namespace kyr::engine::auth
