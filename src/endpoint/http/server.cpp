/*
 * Accepts connections and runs a ServerConnection on each, keeping a table of the open ones so
 * that Close can end them. Sockets from Serve and streams from ServeStream both go through
 * ServeConn, which enters the connection in the table, runs it and takes it out again. The table,
 * the closed flag and the acceptor's close function are shared between threads under mu_, while
 * log calls and closes happen outside that lock.
 */
#include "endpoint/http/server.h"

#include "endpoint/http/accept_backoff.h"
#include "endpoint/http/conn_adaptors.h"
#include "endpoint/http/server_connection.h"
#include "engine/io/tcp_conn.h"

namespace kyr::endpoint::http {

std::shared_ptr<Server> Server::Make(HandlerPtr handler, ServerOptions options) {
  return std::shared_ptr<Server>(new Server(std::move(handler), std::move(options)));
}

Server::Server(HandlerPtr handler, ServerOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {}

asio::awaitable<void> Server::ServeConn(engine::ConnPtr conn) {
  // Keeps the server, whose handler and options are passed by reference below, alive while this
  // coroutine is suspended.
  auto self = shared_from_this();
  if (!track(conn)) {
    (void)conn->Close();
    co_return;
  }
  {
    auto ex = co_await asio::this_coro::executor;
    ServerConnection connection(ex, handler_, options_, conn);
    co_await connection.Run();
  }
  untrack(conn.get());
}

asio::awaitable<void> Server::ServeStream(engine::StreamPtr stream, engine::Addr remote,
                                          engine::Addr local) {
  co_await ServeConn(std::make_shared<StreamConn>(std::move(stream), std::move(remote), std::move(local)));
}

asio::awaitable<Result<void>> Server::Serve(asio::ip::tcp::acceptor acceptor) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  // Shared with the close function, whose posted work may run after this coroutine has ended.
  auto shared_acceptor = std::make_shared<asio::ip::tcp::acceptor>(std::move(acceptor));
  {
    // Checking closed_ and storing the close function under one lock leaves Close no gap: either
    // it finds the function or this check sees the flag.
    std::lock_guard lock(mu_);
    if (closed_) co_return Result<void>{};
    // Close may come from any thread; the acceptor is touched only on its executor.
    close_acceptor_ = [shared_acceptor] {
      asio::post(shared_acceptor->get_executor(), [shared_acceptor] {
        boost::system::error_code ignored;
        shared_acceptor->close(ignored);
      });
    };
  }
  asio::steady_timer backoff_timer(ex);
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto [ec, socket] = co_await shared_acceptor->async_accept(kUseTuple);
    if (ec) {
      {
        // Closing the acceptor fails the pending accept, so the flag tells a requested stop from a
        // real error.
        std::lock_guard lock(mu_);
        if (closed_) co_return Result<void>{};
      }
      if (!IsTransientAcceptError(ec)) co_return Fail(ec);
      backoff = NextAcceptBackoff(backoff);
      if (options_.error_log)
        options_.error_log("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(backoff.count()) + "ms");
      backoff_timer.expires_after(backoff);
      co_await backoff_timer.async_wait(kUseTuple);
      continue;
    }
    // A successful accept ends the run of failures, so the next one starts the back-off afresh.
    backoff = backoff.zero();
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    // The completion handler's `self` also covers the time before ServeConn starts and takes its
    // own reference.
    asio::co_spawn(ex, ServeConn(engine::TcpConn::Make(std::move(socket))),
                   [self](std::exception_ptr e) {
                     if (!e || !self->options_.error_log) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       self->options_.error_log(std::string("http: connection ended by an exception: ") + ex.what());
                     } catch (...) {
                     }
                   });
  }
}

void Server::Close() {
  std::unordered_map<const engine::Conn*, engine::ConnPtr> conns;
  std::function<void()> close_acceptor;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Swapped out so the closes run without the lock; the local map keeps each connection alive
    // even if its session ends meanwhile.
    conns.swap(conns_);
    close_acceptor.swap(close_acceptor_);
  }
  if (close_acceptor) close_acceptor();
  for (auto& [_, conn] : conns) (void)conn->Close();
}

bool Server::track(const engine::ConnPtr& conn) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (conns_.size() < options_.max_connections) {
      // The entry owns the connection, so its address, used as the key, cannot be reused while it
      // is listed.
      conns_.emplace(conn.get(), conn);
      return true;
    }
    // Said once per spell at the bound, not once per connection turned away.
    if (full_logged_) return false;
    full_logged_ = true;
  }
  if (options_.error_log)
    options_.error_log("http: too many open connections (" + std::to_string(options_.max_connections) +
                       "); closing new ones");
  return false;
}

void Server::untrack(const engine::Conn* conn) {
  std::lock_guard lock(mu_);
  // Finds nothing when Close has already emptied the table, which is harmless.
  conns_.erase(conn);
  // A slot is free again, so the next refusal is logged. With a bound of 2, the third and fourth
  // arrivals give one line; after one leaves and the table refills, another refusal gives a
  // second.
  full_logged_ = false;
}

}  // namespace kyr::endpoint::http
