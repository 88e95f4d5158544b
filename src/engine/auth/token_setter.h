// Authentication with the shared token: each key is the digest of the token and a timestamp.
#pragma once

#include <string>

#include "engine/auth/setter.h"

namespace kyr::engine::auth {

class TokenAuthSetterVerifier : public Setter {
 public:
  TokenAuthSetterVerifier(config::BaseConfig base, std::string token, UnixClock now = UnixNow);

  // Keys the login with its own timestamp, whatever the flags say.
  asio::awaitable<Result<void>> SetLogin(msg::Login& login) override;
  asio::awaitable<Result<void>> SetPing(msg::Ping& ping) override;
  asio::awaitable<Result<void>> SetNewWorkConn(msg::NewWorkConn& conn) override;

 private:
  config::BaseConfig base_;
  std::string token_;
  UnixClock now_;
};

}  // namespace kyr::engine::auth
