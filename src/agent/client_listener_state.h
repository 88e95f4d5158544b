// What the agent API listener holds: the listening socket, bound when the listener was made
// and adopted by the API server later, and the TLS configuration it serves with.
#pragma once

#include <unistd.h>

#include <string>

#include "common/asio.h"
#include "endpoint/certs/tls_server_config.h"

namespace kyr::agent {

struct ClientListenerState {
  ClientListenerState() = default;
  ClientListenerState(const ClientListenerState&) = delete;
  ClientListenerState& operator=(const ClientListenerState&) = delete;
  ~ClientListenerState() {
    if (fd >= 0) ::close(fd);
  }

  std::string given;                   // the listen address text used
  asio::ip::tcp::endpoint local;       // the address it is bound to
  int fd = -1;                         // listening for as long as the state lives
  endpoint::certs::TLSServerConfigPtr tls;  // the self-signed certificate, ALPN "http/1.1" only
};

}  // namespace kyr::agent
