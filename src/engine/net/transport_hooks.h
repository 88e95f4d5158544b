// After-hooks that turn a connection to the tunnel server into the transport it expects.
#pragma once

#include "engine/net/dial_types.h"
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

}  // namespace kyr::engine::net
