// TLS settings for the connection to the tunnel server and for local TLS servers.
#pragma once

#include <memory>
#include <string>

#include "common/asio.h"
#include "common/result.h"

namespace kyr::engine::net {

// Client settings: the context holds the client certificate and the trusted roots; the server
// name is what the handshake announces and what the server's certificate must match.
struct TLSClientConfig {
  std::shared_ptr<asio::ssl::context> context;
  std::string server_name;
};

// Empty file names leave the matching setting out: no client certificate without both
// `cert_file` and `key_file`; the system's roots without `ca_file`.
Result<std::shared_ptr<const TLSClientConfig>> NewClientTLSConfig(const std::string& cert_file,
                                                                  const std::string& key_file,
                                                                  const std::string& ca_file,
                                                                  const std::string& server_name);

// Without both files the server uses a new self-signed certificate; with `client_ca_file` it
// requires a client certificate issued by one of its certificates.
Result<std::shared_ptr<asio::ssl::context>> NewServerTLSConfig(const std::string& cert_file,
                                                               const std::string& key_file,
                                                               const std::string& client_ca_file);

}  // namespace kyr::engine::net
