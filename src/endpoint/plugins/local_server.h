// The local server of the HTTP, HTTPS and end-to-end plug-ins: one in-process HTTP stack that
// serves the plug-in's work connections directly and, for whatever connects to it, a TCP
// listener on a loopback address. Over TLS each connection gets the protocol its client
// agreed on by ALPN: HTTP/2 for "h2", HTTP/1.1 otherwise.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/result.h"
#include "endpoint/certs/tls_server_config.h"
#include "endpoint/http/handler.h"
#include "engine/io/stream.h"

namespace kyr::endpoint::plugins {

struct LocalServerOptions {
  // Null: plain HTTP.
  certs::TLSServerConfigPtr tls;
  // The server's error log: failed handshakes, broken connections.
  std::function<void(std::string_view line)> error_log;
  // Called once when the TCP listener stops for a reason other than Close.
  std::function<void(const Error& error)> on_serve_error;
  // A client that has not finished the TLS handshake by then is dropped. Generous, because a
  // handshake may wait for a certificate the authority is still issuing.
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(60);
};

class LocalServer {
 public:
  // Binds a TCP listener on `address` ("host:port"; port 0 picks one). Its connections are
  // accepted on `ioc` once Start is called; the server keeps `ioc` alive.
  static Result<std::unique_ptr<LocalServer>> Listen(std::shared_ptr<asio::io_context> ioc, const std::string& address);

  // Closes, so that nothing outlives the plug-in that owns it.
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // The bound address, as "127.0.0.1:41234".
  const std::string& Address() const { return address_; }

  // Serves the listener's connections, and those given to ServeConn, with `handler`.
  void Start(http::HandlerPtr handler, LocalServerOptions options);

  // Serves one connection to its end: the TLS handshake when the server speaks TLS, then HTTP.
  // Closes the connection at the end (unless a handler took it over), and at once when the
  // server is closed.
  asio::awaitable<void> ServeConn(engine::ConnPtr conn);

  bool Closed() const;

  // Closes the listener and every connection: in a handshake, being served, or taken over by a
  // handler. Idempotent.
  Result<void> Close();

  struct State;

 private:
  LocalServer(std::shared_ptr<State> state, std::string address);

  std::shared_ptr<State> state_;
  std::string address_;
};

// `conn` as the local server would see it over a loopback connection from the agent: its
// local address is `server_address`, its remote one the loopback address of the same family.
engine::ConnPtr AsLoopbackConn(engine::ConnPtr conn, const std::string& server_address);

}  // namespace kyr::endpoint::plugins
