// Tunnels through HTTP proxies with CONNECT: plain or Basic credentials, and NTLM.
#pragma once

#include "engine/net/dial_types.h"

namespace kyr::engine::net {

// After-hooks that turn a connection to the proxy into a tunnel to `addr`, using the
// ProxyAuth of the dial when there is one.
asio::awaitable<Result<ConnPtr>> HttpProxyHook(DialCtx& ctx, ConnPtr conn, std::string addr);
asio::awaitable<Result<ConnPtr>> NtlmProxyHook(DialCtx& ctx, ConnPtr conn, std::string addr);

}  // namespace kyr::engine::net
