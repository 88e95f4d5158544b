// The TLS side of the local servers of the endpoint plug-ins: a server configuration runs the
// handshake of each accepted connection and tells which application protocol was agreed.
#pragma once

#include <memory>
#include <string>

#include "common/asio.h"
#include "common/result.h"
#include "endpoint/certs/certified_key.h"
#include "engine/io/stream.h"

namespace kyr::endpoint::certs {

// A connection after a successful server handshake.
struct AcceptedConn {
  engine::ConnPtr conn;  // carries the decrypted bytes
  // The application protocol agreed by ALPN ("h2", "http/1.1"); empty when none was, which
  // means HTTP/1.1.
  std::string protocol;
};

class TLSServerConfig {
 public:
  virtual ~TLSServerConfig() = default;

  // Runs the server handshake on a connection the local listener accepted. A configuration
  // that obtains certificates on demand may wait here for one. A deadline set on `conn`
  // bounds the wait for the client's bytes. On failure the connection is closed and the error
  // says why (for the server's "TLS handshake error" line).
  virtual asio::awaitable<Result<AcceptedConn>> Accept(engine::ConnPtr conn) const = 0;

  // The OpenSSL context behind the handshakes.
  virtual std::shared_ptr<asio::ssl::context> Context() const = 0;
};

using TLSServerConfigPtr = std::shared_ptr<const TLSServerConfig>;

// A server context (TLS 1.2 and later) without certificate or protocol list.
std::shared_ptr<asio::ssl::context> NewServerContext();

// Presents `cert` on every handshake and offers no application protocols.
Result<TLSServerConfigPtr> NewStaticTLSConfig(const CertifiedKey& cert);

// Makes `ssl` present `cert`; false when OpenSSL refuses it.
bool UseCertifiedKey(SSL* ssl, const CertifiedKey& cert);

}  // namespace kyr::endpoint::certs
