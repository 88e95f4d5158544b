// TLS over any connection, client and server side.
#pragma once

#include "engine/io/stream.h"
#include "engine/net/tls_config.h"

namespace kyr::engine::net {

// Wraps `conn` in a TLS client. The handshake runs on the first Read or Write, so a caller
// that only dials pays nothing until it talks; a failed handshake fails that and every later
// operation.
ConnPtr NewTLSClientConn(ConnPtr conn, std::shared_ptr<const TLSClientConfig> config,
                         const asio::any_io_executor& ex);

// Runs the server handshake on `conn` with `context` and gives the decrypted connection.
asio::awaitable<Result<ConnPtr>> AcceptTLSConn(ConnPtr conn, std::shared_ptr<asio::ssl::context> context);

}  // namespace kyr::engine::net
