// The opening handshake of WebSocket (RFC 6455, version 13), both sides, over any connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/ws_conn.h"

namespace kyr::bridge::ws {

// What a client asks for; the handshake's own headers are added to these.
struct ClientRequest {
  std::string target;  // request URI: path and query
  std::string host;    // Host header
  std::string origin;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Sends the upgrade request on `conn` and checks the server's answer: anything but a
// switch to WebSocket with the right accept key fails.
asio::awaitable<Result<std::shared_ptr<WebSocketConn>>> ClientHandshake(engine::ConnPtr conn,
                                                                        const ClientRequest& request,
                                                                        ConnOptions options = {});

// Reads one request from `conn`. A request for another path than `path` gets 404, one that is
// no proper upgrade the status that says why, one without an "Origin" that parses as a URL 403;
// each of these closes `conn` and fails. Otherwise the server's half of the handshake is sent.
asio::awaitable<Result<std::shared_ptr<WebSocketConn>>> ServerHandshake(engine::ConnPtr conn, std::string_view path,
                                                                        ConnOptions options = {});

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string AcceptKey(std::string_view key);

}  // namespace kyr::bridge::ws
