// The WebSocket transport to the tunnel server: connections whose messages carry the byte
// stream, client and server side.
#pragma once

#include "engine/io/stream.h"

namespace kyr::engine::net {

// The path on the server's address where the tunnel server accepts WebSocket transports.
inline constexpr std::string_view kWebSocketPath = "/~!vesk";

// Runs the client handshake (RFC 6455, version 13) on `conn` for "ws://" + host + path with the
// origin "http://" + host, and gives a connection that writes each Write as one masked text
// frame and reads the payload of the server's frames as a byte stream.
asio::awaitable<Result<ConnPtr>> NewWebSocketClientConn(ConnPtr conn, std::string host, std::string path);

// Reads the upgrade request from `conn`, answers any other path or a request that is no
// upgrade with 404, completes the handshake and gives a connection whose reads return the
// payloads of the client's frames as one byte stream and whose writes go out as one binary
// message each.
asio::awaitable<Result<ConnPtr>> AcceptWebSocketConn(ConnPtr conn, std::string path);

}  // namespace kyr::engine::net
