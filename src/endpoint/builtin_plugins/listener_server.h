// The HTTP side of the server plug-ins: work connections go through the plug-in Listener into
// an accept loop that serves each with an in-process HTTP server, after a TLS handshake when
// the plug-in serves HTTPS.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "common/asio.h"
#include "common/result.h"
#include "endpoint/certs/tls_server_config.h"
#include "endpoint/http/handler.h"
#include "engine/io/stream.h"

namespace kyr::endpoint::builtin_plugins {

struct ListenerServerOptions {
  // Null: plain HTTP.
  certs::TLSServerConfigPtr tls;
  // A client that has not finished the TLS handshake by then is disconnected.
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
};

class ListenerServer {
 public:
  ListenerServer(http::HandlerPtr handler, ListenerServerOptions options);
  // Closes, so that nothing outlives the plug-in that owns it.
  ~ListenerServer();
  ListenerServer(const ListenerServer&) = delete;
  ListenerServer& operator=(const ListenerServer&) = delete;

  // Queues the work connection for the server and returns; the server owns it from then on.
  // After Close the connection is closed at once. The accept loop starts with the first call,
  // on the caller's executor.
  asio::awaitable<void> Handle(engine::StreamPtr conn, engine::ConnPtr real_conn, std::vector<std::byte> extra);

  // Ends the accept loop and closes every connection: queued, in a handshake, or being served
  // (hijacked ones included). Idempotent.
  Result<void> Close();

  // Shared with the accept loop and the connections it serves.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kyr::endpoint::builtin_plugins
