/*
 * Accepts TCP connections on a loopback port chosen by the system and starts one detached
 * coroutine for each. The accept loop and the running handlers share the state through a
 * shared_ptr, so the server object may be destroyed while connections are still being served. Stop
 * closes just the acceptor: the pending accept fails and the loop returns, but running handlers
 * are not interrupted.
 */
#include "support/tcp_test_server.h"

#include "engine/io/tcp_conn.h"

namespace kyr::test {

struct TcpTestServer::State {
  explicit State(const asio::any_io_executor& ex) : acceptor(ex) {}
  asio::ip::tcp::acceptor acceptor;
  ConnHandler handler;
  std::atomic<int> accepted{0};
};

namespace {

asio::awaitable<void> acceptLoop(std::shared_ptr<TcpTestServer::State> state);

// A coroutine lambda's captures live in the handler object, so every connection keeps the
// state (and with it the handler) alive until it ends, even after the listener stopped.
asio::awaitable<void> serveOne(std::shared_ptr<TcpTestServer::State> state, engine::ConnPtr conn) {
  co_await state->handler(std::move(conn));
}

}  // namespace

TcpTestServer::TcpTestServer(const asio::any_io_executor& ex, ConnHandler handler)
    : state_(std::make_shared<State>(ex)) {
  state_->handler = std::move(handler);
  // Port 0 lets the system pick a free port, which Port() later reads back from the acceptor.
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(asio::socket_base::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  asio::co_spawn(ex, acceptLoop(state_), asio::detached);
}

TcpTestServer::~TcpTestServer() { Stop(); }

std::string TcpTestServer::Address() const { return "127.0.0.1:" + std::to_string(Port()); }
unsigned short TcpTestServer::Port() const {
  boost::system::error_code ec;
  // After Stop the lookup fails and gives a default endpoint, so the port is then 0.
  return state_->acceptor.local_endpoint(ec).port();
}
int TcpTestServer::Accepted() const { return state_->accepted.load(); }

void TcpTestServer::Stop() {
  boost::system::error_code ec;
  state_->acceptor.close(ec);
}

namespace {

asio::awaitable<void> acceptLoop(std::shared_ptr<TcpTestServer::State> state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(kUseTuple);
    if (ec) co_return;
    ++state->accepted;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    asio::co_spawn(state->acceptor.get_executor(), serveOne(state, engine::TcpConn::Make(std::move(socket))),
                   asio::detached);
  }
}

}  // namespace

}  // namespace kyr::test
