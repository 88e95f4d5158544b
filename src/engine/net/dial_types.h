// The values that dial options, hooks and proxies share during one dial.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/result.h"
#include "engine/io/stream.h"

namespace kyr::engine::net {

// Credentials for the proxy of a dial.
struct ProxyAuth {
  std::string Username;
  std::string Passwd;
  friend bool operator==(const ProxyAuth&, const ProxyAuth&) = default;
};

// Values that the hooks of one dial share; created empty for every dial.
using DialMetas = std::map<std::string, std::any>;

// The key under which a dial's ProxyAuth is kept in its DialMetas.
inline constexpr std::string_view kProxyAuthKey = "proxyAuth";

// The context a dial hands from hook to hook. Cancellation travels with the coroutine that
// runs the dial, so only the shared values live here.
struct DialCtx {
  DialMetas metas;
};

// The ProxyAuth stored in the dial's metas, if any.
std::optional<ProxyAuth> ProxyAuthOf(const DialCtx& ctx);

// Runs after connecting; gives the connection to use from here on (often a wrapper of `conn`).
using AfterHookFunc = std::function<asio::awaitable<Result<ConnPtr>>(DialCtx& ctx, ConnPtr conn, std::string addr)>;
struct AfterHook {
  std::uint64_t Priority = 0;
  AfterHookFunc Hook;
};

// Runs before connecting; may add values to the context.
using BeforeHookFunc = std::function<void(DialCtx& ctx, std::string_view addr)>;
struct BeforeHook {
  BeforeHookFunc Hook;
};

}  // namespace kyr::engine::net
