// Copies between a WebSocket and a TCP connection, both ways, for as long as both sides last.
#pragma once

#include <functional>
#include <memory>

#include "bridge/ws_conn.h"

namespace kyr::bridge {

// Takes a copy's error; errors of a connection that this side closed are not passed on.
using CopyErrorReporter = std::function<void(const Error&)>;

// Runs both copies until either side ends (end of stream, error, or closing from outside),
// then sends the closing frame and closes both connections, so that a pair never lingers
// half-open. Each write to the WebSocket carries the bytes of one read from TCP.
asio::awaitable<void> RunPair(std::shared_ptr<ws::WebSocketConn> ws, engine::ConnPtr tcp,
                              CopyErrorReporter ws_to_tcp, CopyErrorReporter tcp_to_ws);

}  // namespace kyr::bridge
