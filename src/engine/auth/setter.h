// Authentication of the messages that prove the client's identity: the login always, and
// heartbeats and new work connections when the configuration asks for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/asio.h"
#include "common/result.h"
#include "engine/config/client_common_conf.h"
#include "engine/msg/message.h"

namespace kyr::engine::auth {

class Setter {
 public:
  virtual ~Setter() = default;
  virtual asio::awaitable<Result<void>> SetLogin(msg::Login& login) = 0;
  virtual asio::awaitable<Result<void>> SetPing(msg::Ping& ping) = 0;
  virtual asio::awaitable<Result<void>> SetNewWorkConn(msg::NewWorkConn& conn) = 0;
};

// Unix seconds; replaceable so tests can fix the time.
using UnixClock = std::function<std::int64_t()>;
std::int64_t UnixNow();

// "token" gives a token setter, "oidc" an OIDC client-credentials setter; any other method
// is refused.
Result<std::unique_ptr<Setter>> NewAuthSetter(const config::ClientConfig& config);

}  // namespace kyr::engine::auth
