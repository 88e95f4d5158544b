// The WebSocket transport to the tunnel server: a client connection whose messages carry the
// byte stream.
#pragma once

#include "engine/io/stream.h"

namespace kyr::engine::net {

// The path on the server's address where the tunnel server accepts WebSocket transports.
inline constexpr std::string_view kWebSocketPath = "/~!vesk";

// Runs the client handshake (RFC 6455, version 13) on `conn` for "ws://" + host + path with the
// origin "http://" + host, and gives a connection that writes each Write as one masked text
// frame and reads the payload of the server's frames as a byte stream.
asio::awaitable<Result<ConnPtr>> NewWebSocketClientConn(ConnPtr conn, std::string host, std::string path);

}  // namespace kyr::engine::net
