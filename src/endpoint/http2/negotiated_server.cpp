/*
 * Picks the HTTP version for each connection and tracks the running HTTP/2 ones, so that Close can
 * reach them from another thread. ServeConn registers, runs and then unregisters each of these;
 * the mutex guards the closed flag together with the map.
 */
#include "endpoint/http2/negotiated_server.h"

#include "endpoint/http2/http2_connection.h"

namespace kyr::endpoint::http2 {

std::shared_ptr<NegotiatedServer> NegotiatedServer::Make(http::HandlerPtr handler, http::ServerOptions options,
                                                         Http2Options http2) {
  options.tls = true;
  return std::shared_ptr<NegotiatedServer>(new NegotiatedServer(std::move(handler), std::move(options), http2));
}

// http1_ is declared first, so it reads handler and options before the later members move them
// away.
NegotiatedServer::NegotiatedServer(http::HandlerPtr handler, http::ServerOptions options, Http2Options http2)
    : http1_(http::Server::Make(handler, options)),
      handler_(std::move(handler)),
      options_(std::move(options)),
      http2_(http2) {}

asio::awaitable<void> NegotiatedServer::ServeConn(engine::ConnPtr conn, std::string protocol) {
  auto self = shared_from_this();
  if (protocol != "h2") {
    co_await http1_->ServeConn(std::move(conn));
    co_return;
  }
  auto connection = Http2Connection::Make(co_await asio::this_coro::executor, handler_, options_, http2_, conn);
  {
    // Testing closed_ and inserting under one lock leaves no gap: Close either finds the
    // connection in the map or it is turned away here.
    std::lock_guard lock(mu_);
    if (closed_) {
      (void)conn->Close();
      co_return;
    }
    http2_conns_.emplace(connection.get(), connection);
  }
  co_await connection->Run();
  std::lock_guard lock(mu_);
  http2_conns_.erase(connection.get());
}

void NegotiatedServer::Close() {
  std::unordered_map<const Http2Connection*, std::weak_ptr<Http2Connection>> conns;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Taken out so that Shutdown runs without holding mu_.
    conns.swap(http2_conns_);
  }
  http1_->Close();
  for (auto& [_, weak] : conns) {
    if (auto conn = weak.lock()) conn->Shutdown();
  }
}

}  // namespace kyr::endpoint::http2
