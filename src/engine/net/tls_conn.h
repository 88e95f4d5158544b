// The client side of TLS over any connection.
#pragma once

#include "engine/io/stream.h"
#include "engine/net/tls_config.h"

namespace kyr::engine::net {

// Wraps `conn` in a TLS client. The handshake runs on the first Read or Write, so a caller
// that only dials pays nothing until it talks; a failed handshake fails that and every later
// operation.
ConnPtr NewTLSClientConn(ConnPtr conn, std::shared_ptr<const TLSClientConfig> config,
                         const asio::any_io_executor& ex);

}  // namespace kyr::engine::net
