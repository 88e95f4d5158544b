// SOCKS version 5 client (RFC 1928) with username/password authentication (RFC 1929).
#pragma once

#include "engine/net/dial_types.h"

namespace kyr::engine::net {

// After-hook: asks the SOCKS5 server at the other end of `conn` to connect to `addr`
// ("host:port"), offering username/password authentication when the dial has a ProxyAuth.
asio::awaitable<Result<ConnPtr>> Socks5ProxyHook(DialCtx& ctx, ConnPtr conn, std::string addr);

}  // namespace kyr::engine::net
