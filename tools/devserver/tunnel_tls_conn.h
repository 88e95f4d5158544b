// The server side of TLS over any connection, for the tunnel listener.
#pragma once

#include <memory>
#include <string>

#include "common/asio.h"
#include "engine/io/stream.h"

namespace kyr::devserver {

// A TLS server context with one certificate chain and its key, both PEM text.
Result<std::shared_ptr<asio::ssl::context>> NewTlsServerContext(const std::string& cert_pem, const std::string& key_pem);

// Runs the server handshake on `conn` with `context` and gives the decrypted connection.
asio::awaitable<Result<engine::ConnPtr>> AcceptTls(engine::ConnPtr conn, std::shared_ptr<asio::ssl::context> context);

}  // namespace kyr::devserver
