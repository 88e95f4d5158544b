// Recognises how a client reaches the tunnel port: optionally through WebSocket, optionally in
// TLS (with or without the 0x17 head byte), then either a yamux session or one plain
// connection carrying message frames.
#pragma once

#include <memory>

#include "common/asio.h"
#include "engine/io/stream.h"

namespace kyr::devserver {

struct TunnelTransport {
  engine::ConnPtr conn;      // positioned at the first byte of the tunnel protocol
  bool multiplexed = false;  // conn carries a yamux session
  bool websocket = false;
  bool tls = false;
};

// `tls` is the context for TLS clients; the first bytes decide the layers:
// "G" (an HTTP GET) = WebSocket upgrade, 0x17 = head byte before TLS, 0x16 = a TLS record,
// 0x00 = yamux (protocol version 0), anything else = plain frames.
asio::awaitable<Result<TunnelTransport>> OpenTunnelTransport(engine::ConnPtr conn,
                                                            std::shared_ptr<asio::ssl::context> tls);

}  // namespace kyr::devserver
