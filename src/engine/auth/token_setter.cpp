/*
 * Keys messages with a digest of the shared token and a timestamp. The login keeps the timestamp
 * it came with, while pings and work connections are stamped from the clock given at construction,
 * and only when their flag is on.
 */
#include "engine/auth/token_setter.h"

#include <chrono>

#include "engine/auth/auth_key.h"

namespace kyr::engine::auth {

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TokenAuthSetterVerifier::TokenAuthSetterVerifier(config::BaseConfig base, std::string token, UnixClock now)
    : base_(std::move(base)), token_(std::move(token)), now_(std::move(now)) {}

asio::awaitable<Result<void>> TokenAuthSetterVerifier::SetLogin(msg::Login& login) {
  // The caller must set Timestamp beforehand; changing it afterwards would no longer match the
  // key.
  login.PrivilegeKey = GetAuthKey(token_, login.Timestamp);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> TokenAuthSetterVerifier::SetPing(msg::Ping& ping) {
  if (base_.AuthenticateHeartBeats) {
    ping.Timestamp = now_();
    // Reads the stored timestamp back, so key and message rest on one clock reading.
    ping.PrivilegeKey = GetAuthKey(token_, ping.Timestamp);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> TokenAuthSetterVerifier::SetNewWorkConn(msg::NewWorkConn& conn) {
  if (base_.AuthenticateNewWorkConns) {
    conn.Timestamp = now_();
    conn.PrivilegeKey = GetAuthKey(token_, conn.Timestamp);
  }
  co_return Result<void>{};
}

}  // namespace kyr::engine::auth
