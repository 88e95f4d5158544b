// The one way the engine opens outgoing connections: connect over TCP (or a custom connect
// function), optionally through a proxy, then run the after-hooks that build the transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/net/dial_types.h"
#include "engine/net/tls_config.h"

namespace kyr::engine::net {

// Connects to "host:port" in place of the built-in connect step.
using DialerFunc = std::function<asio::awaitable<Result<ConnPtr>>(std::string addr)>;

// Settings of one dial, filled by the options in the order given.
struct dialOptions {
  std::string proxyType;
  std::string proxyAddr;
  std::string protocol = "tcp";
  std::shared_ptr<const TLSClientConfig> tlsConfig;
  std::string laddr;
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);  // zero: no connect time-out
  std::chrono::nanoseconds keepAlive{0};  // zero: on, every 15 s; negative: off
  DialerFunc dialer;
  std::vector<AfterHook> afterHooks;
  std::vector<BeforeHook> beforeHooks;
};

using DialOption = std::function<void(dialOptions&)>;

inline constexpr std::uint64_t kTLSHookPriority = std::numeric_limits<std::uint64_t>::max();

DialOption WithProtocol(std::string protocol);
DialOption WithTimeout(std::chrono::nanoseconds timeout);
DialOption WithKeepAlive(std::chrono::nanoseconds keep_alive);
DialOption WithLocalAddr(std::string ip);
// Both empty: no proxy. Types "http", "socks5" and "ntlm" add their handshake as a hook of
// priority 0; any other type is refused by DialContext.
DialOption WithProxy(std::string proxy_type, std::string proxy_addr);
DialOption WithProxyAuth(std::optional<ProxyAuth> auth);
// Null settings: no TLS. The TLS hook runs after every other hook.
DialOption WithTLSConfig(std::shared_ptr<const TLSClientConfig> config);
DialOption WithAfterHook(AfterHook hook);
DialOption WithDialer(DialerFunc dialer);

// Connects to `addr` ("host:port") as the options say. The connect time-out covers the connect
// step only; proxy and WebSocket handshakes have no deadline, and a TLS handshake runs on the
// connection's first use. When a hook fails, the connection at hand is closed.
asio::awaitable<Result<ConnPtr>> DialContext(std::string addr, std::vector<DialOption> options);

// "host:port", with the host in square brackets when it contains a colon.
std::string JoinHostPort(std::string_view host, std::uint16_t port);

}  // namespace kyr::engine::net
