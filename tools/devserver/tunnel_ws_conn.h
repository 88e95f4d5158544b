// The server side of the WebSocket transport: the tunnel's byte stream carried in the
// payloads of WebSocket messages.
#pragma once

#include "common/asio.h"
#include "engine/io/stream.h"

namespace kyr::devserver {

// Reads the upgrade request from `conn`, refuses any path but `path` with 404, completes the
// handshake and gives a connection whose reads return message payloads as one byte stream and
// whose writes go out as one binary message each.
asio::awaitable<Result<engine::ConnPtr>> AcceptWebSocket(engine::ConnPtr conn, std::string path);

}  // namespace kyr::devserver
