// After-hooks that turn a connection to the tunnel server into the transport it expects.
#pragma once

#include <chrono>
#include <vector>

#include "engine/net/dial.h"
#include "engine/net/dial_types.h"
#include "engine/net/proxy_url.h"
#include "engine/net/tls_config.h"

namespace kyr::engine::net {

// The byte the tunnel server expects in clear right before a TLS ClientHello.
inline constexpr std::byte kCustomTLSHeadByte{0x17};

// Writes the head byte when TLS is on and the byte is not disabled; otherwise does nothing.
AfterHookFunc DialHookCustomTLSHeadByte(bool enable_tls, bool disable_custom_tls_head_byte);

// WebSocket client handshake for "ws://" + target address + "/~!vesk".
AfterHookFunc DialHookWebsocket();

// Wraps the connection in a TLS client with `config`; the handshake runs on first use.
AfterHookFunc tlsAfterHook(std::shared_ptr<const TLSClientConfig> config);

// The WebSocket upgrade must travel inside the proxy's tunnel, and the tunnel server expects
// the head byte and TLS inside the WebSocket: priority 0 like the proxy hook, added right after
// it and before the head byte (hooks of equal priority keep their order).
inline constexpr std::uint64_t kWebsocketHookPriority = 0;

// How the tunnel client reaches its server, taken from the client configuration.
struct TunnelDialSettings {
  std::string protocol = "tcp";  // "tcp", "kcp" or "websocket" (WebSocket over TCP)
  std::string local_ip;          // empty: no local binding
  std::chrono::seconds timeout{10};
  std::chrono::seconds keep_alive{7200};
  ProxyURL proxy;                                // empty type and address: no proxy
  std::shared_ptr<const TLSClientConfig> tls;    // null: TLS off
  bool disable_custom_tls_head_byte = false;
};

// The option list of every dial to the tunnel server. On the wire: the proxy handshake, the
// WebSocket upgrade, the head byte, then TLS; each layer runs inside the one before it.
std::vector<DialOption> TunnelDialOptions(const TunnelDialSettings& settings);

}  // namespace kyr::engine::net
