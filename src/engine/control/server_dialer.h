// Opens connections to the tunnel server, for the login and for work connections without
// multiplexing: TLS settings, proxy and transport from the client configuration, and
// optionally host names resolved through a chosen DNS server.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/config/client_common_conf.h"
#include "engine/control/dns_resolver.h"
#include "engine/io/stream.h"
#include "engine/net/dial.h"

namespace kyr::engine::control {

// Which step failed, so each caller can report it in its own words.
struct ServerDialError {
  enum class Stage { kTLSConfig, kProxyURL, kDial };
  Stage stage;
  Error error;
};

class ServerDialer {
 public:
  // Without a resolver, names are resolved by the system.
  ServerDialer(config::ClientCommonConf cfg, std::shared_ptr<DnsResolver> resolver);

  // "ServerAddr:ServerPort".
  std::string ServerAddress() const;
  // With a `handshake_timeout`, the handshakes after the connect (proxy, WebSocket) must end
  // within it: a proxy that accepts and stays silent fails the dial instead of holding it.
  asio::awaitable<std::expected<ConnPtr, ServerDialError>> Dial(
      std::chrono::nanoseconds handshake_timeout = std::chrono::nanoseconds::zero()) const;

 private:
  const config::ClientCommonConf cfg_;
  const std::shared_ptr<DnsResolver> resolver_;
};

// A connect step that resolves the host through `resolver` and then connects to its addresses
// in turn with the given transport settings.
net::DialerFunc ResolvingDialer(std::shared_ptr<DnsResolver> resolver, std::string protocol,
                                std::chrono::nanoseconds timeout, std::chrono::nanoseconds keep_alive,
                                std::string local_ip);

}  // namespace kyr::engine::control
