/*
 * Moves work connections from the plug-in's Handle to an HTTP server. Handle queues a connection
 * in the listener, the accept loop takes it out, and a coroutine of its own does the optional TLS
 * handshake and then serves it. These coroutines share one State by shared_ptr, so they can finish
 * after the ListenerServer object is gone. Handle and Close meet at the mutex, which settles
 * whether a listener may still be created.
 */
#include "endpoint/builtin_plugins/listener_server.h"

#include <mutex>

#include "endpoint/builtin_plugins/conn_tracker.h"
#include "endpoint/builtin_plugins/plugin_log.h"
#include "endpoint/builtin_plugins/work_conn.h"
#include "endpoint/http/server.h"
#include "engine/plugin/listener.h"

namespace kyr::endpoint::builtin_plugins {

struct ListenerServer::State {
  std::shared_ptr<http::Server> server;
  ListenerServerOptions options;
  // Connections the HTTP server has not been given yet, so that Close can reach them as well.
  ConnTracker handshakes;
  // Guards closed and listener; server and options are set in the constructor and not reassigned
  // afterwards.
  std::mutex mu;
  bool closed = false;
  std::shared_ptr<engine::plugin::Listener> listener;  // made by the first Handle
};

namespace {

using State = ListenerServer::State;

asio::awaitable<void> serveOne(std::shared_ptr<State> state, engine::ConnPtr conn) {
  if (state->options.tls) {
    // The guard lives for this block only: once the handshake is over, the connection passes to
    // the server.
    ConnTracker::Guard tracked(state->handshakes, conn);
    if (!tracked) {
      (void)conn->Close();
      co_return;
    }
    (void)conn->SetDeadline(std::chrono::steady_clock::now() + state->options.handshake_timeout);
    auto accepted = co_await state->options.tls->Accept(conn);
    if (!accepted) {
      // Accept closed the connection.
      PluginLog().Debugf("http: TLS handshake error from %s: %s", conn->RemoteAddr().address, accepted.error());
      co_return;
    }
    (void)conn->SetDeadline(engine::kNoDeadline);
    conn = std::move(accepted->conn);
  }
  // Closes the connection itself when the server was closed meanwhile.
  co_await state->server->ServeConn(std::move(conn));
}

// Ends when the listener is closed and has handed out what was queued before.
asio::awaitable<void> acceptLoop(std::shared_ptr<State> state, std::shared_ptr<engine::plugin::Listener> listener) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto conn = co_await listener->Accept();
    if (!conn) co_return;
    // Spawned rather than awaited, so a slow handshake does not hold up the connections queued
    // behind it.
    asio::co_spawn(ex, serveOne(state, std::move(*conn)), asio::detached);
  }
}

std::shared_ptr<engine::plugin::Listener> startedListener(const std::shared_ptr<State>& state,
                                                          const asio::any_io_executor& ex) {
  // Check and creation share one lock: either Close finds the listener made here, or this call
  // finds closed set.
  std::lock_guard lock(state->mu);
  if (state->closed) return nullptr;
  if (!state->listener) {
    state->listener = std::make_shared<engine::plugin::Listener>(ex);
    asio::co_spawn(ex, acceptLoop(state, state->listener), asio::detached);
  }
  return state->listener;
}

}  // namespace

ListenerServer::ListenerServer(http::HandlerPtr handler, ListenerServerOptions options)
    : state_(std::make_shared<State>()) {
  http::ServerOptions server_options;
  // Read before options is moved into the state below.
  server_options.tls = options.tls != nullptr;
  server_options.error_log = LogHttpError;
  state_->server = http::Server::Make(std::move(handler), std::move(server_options));
  state_->options = std::move(options);
}

// The accept loop holds its own reference to the state, so releasing state_ alone would not end
// it.
ListenerServer::~ListenerServer() { (void)Close(); }

asio::awaitable<void> ListenerServer::Handle(engine::StreamPtr conn, engine::ConnPtr real_conn,
                                             std::vector<std::byte> extra) {
  auto listener = startedListener(state_, co_await asio::this_coro::executor);
  if (!listener) {
    (void)real_conn->Close();
    co_return;
  }
  auto put = co_await listener->PutConn(WorkConn(std::move(conn), real_conn, std::move(extra)));
  // Close may have run since the listener was fetched; real_conn was copied into WorkConn, so it
  // is still at hand to close.
  if (!put) (void)real_conn->Close();
}

Result<void> ListenerServer::Close() {
  std::shared_ptr<engine::plugin::Listener> listener;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return {};
    state_->closed = true;
    // Copied out under the lock and closed after it is released.
    listener = state_->listener;
  }
  // The server first: connections the listener still hands out are then closed on arrival.
  state_->server->Close();
  state_->handshakes.CloseAll();
  if (listener) (void)listener->Close();
  return {};
}

}  // namespace kyr::endpoint::builtin_plugins
