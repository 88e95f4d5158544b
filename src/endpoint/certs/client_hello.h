// What a TLS client asks for in its ClientHello: the server name and the application
// protocols, read before any certificate has to be chosen.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <utility>
#include <vector>

#include "common/asio.h"
#include "common/result.h"
#include "engine/io/stream.h"

namespace kyr::endpoint::certs {

struct ClientHello {
  std::string server_name;             // empty when the client sent none
  std::vector<std::string> protocols;  // ALPN, in the client's order
};

// From inside a client-hello callback of `ssl`. Malformed extensions count as absent.
ClientHello ReadClientHello(SSL* ssl);

// Reads the ClientHello from `conn` without using it up: gives the hello and a connection that
// delivers every byte read so far again before the rest, for the real handshake. Fails with
// "tls: no client hello: <reason>" when the first bytes are not one.
asio::awaitable<Result<std::pair<ClientHello, engine::ConnPtr>>> PeekClientHello(engine::ConnPtr conn);

}  // namespace kyr::endpoint::certs
