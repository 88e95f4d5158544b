// The local server behind a TLS listener: every connection is served with the application
// protocol its client agreed on by ALPN, HTTP/2 for "h2" and HTTP/1.1 for anything else, by
// the same handler.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/asio.h"
#include "endpoint/http/handler.h"
#include "endpoint/http/server.h"
#include "endpoint/http2/http2_options.h"
#include "engine/io/stream.h"

namespace kyr::endpoint::http2 {

class Http2Connection;

class NegotiatedServer : public std::enable_shared_from_this<NegotiatedServer> {
 public:
  // The requests are marked as arriving over TLS, whatever `options.tls` says.
  static std::shared_ptr<NegotiatedServer> Make(http::HandlerPtr handler, http::ServerOptions options = {},
                                                Http2Options http2 = {});

  // Serves one decrypted connection to its end. `protocol` is what ALPN agreed on: "h2",
  // "http/1.1" or empty (none, which means HTTP/1.1).
  asio::awaitable<void> ServeConn(engine::ConnPtr conn, std::string protocol);

  // Closes every HTTP/1.1 connection at once; HTTP/2 connections are told to go (GOAWAY) and
  // closed when their streams in progress have finished, at the latest after the shutdown
  // grace. Connections that come later are closed at once. Safe from any thread.
  void Close();

  const std::shared_ptr<http::Server>& Http1() const { return http1_; }

 private:
  NegotiatedServer(http::HandlerPtr handler, http::ServerOptions options, Http2Options http2);

  std::shared_ptr<http::Server> http1_;
  http::HandlerPtr handler_;
  http::ServerOptions options_;
  Http2Options http2_;
  std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<const Http2Connection*, std::weak_ptr<Http2Connection>> http2_conns_;
};

}  // namespace kyr::endpoint::http2
