#include "endpoint/http/server.h"

#include "endpoint/http/conn_adaptors.h"
#include "endpoint/http/server_connection.h"

namespace kyr::endpoint::http {

std::shared_ptr<Server> Server::Make(HandlerPtr handler, ServerOptions options) {
  return std::shared_ptr<Server>(new Server(std::move(handler), std::move(options)));
}

Server::Server(HandlerPtr handler, ServerOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {}

asio::awaitable<void> Server::ServeConn(engine::ConnPtr conn) {
  auto self = shared_from_this();
  if (!track(conn)) {
    (void)conn->Close();
    co_return;
  }
  {
    ServerConnection connection(co_await asio::this_coro::executor, handler_, options_, conn);
    co_await connection.Run();
  }
  untrack(conn.get());
}

asio::awaitable<void> Server::ServeStream(engine::StreamPtr stream, engine::Addr remote,
                                          engine::Addr local) {
  co_await ServeConn(std::make_shared<StreamConn>(std::move(stream), std::move(remote), std::move(local)));
}

void Server::Close() {
  std::unordered_map<const engine::Conn*, engine::ConnPtr> conns;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    conns.swap(conns_);
  }
  for (auto& [_, conn] : conns) (void)conn->Close();
}

bool Server::track(const engine::ConnPtr& conn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  conns_.emplace(conn.get(), conn);
  return true;
}

void Server::untrack(const engine::Conn* conn) {
  std::lock_guard lock(mu_);
  conns_.erase(conn);
}

}  // namespace kyr::endpoint::http
