/*
 * Takes connections from a TCP listener and from ServeConn and runs both through serveOne: a TLS
 * handshake if configured, then HTTP. Listen binds, Start sets the options and the HTTP server and
 * launches the accept loop, and Close ends it all; Start takes effect once, and not after Close.
 * State is shared by the LocalServer, the accept loop and the serving coroutines, so these can
 * wind down after the LocalServer is gone.
 */
#include "endpoint/plugins/local_server.h"

#include <sys/socket.h>

#include <charconv>
#include <mutex>

#include "endpoint/builtin_plugins/conn_tracker.h"
#include "endpoint/http/accept_backoff.h"
#include "endpoint/http/server.h"
#include "endpoint/http2/negotiated_server.h"
#include "engine/io/forwarding_conn.h"
#include "engine/io/tcp_conn.h"
#include "engine/net/dial.h"

namespace kyr::endpoint::plugins {

using builtin_plugins::ConnTracker;
using http::IsTransientAcceptError;
using http::NextAcceptBackoff;

struct LocalServer::State {
  State(std::shared_ptr<asio::io_context> c, asio::ip::tcp::acceptor a)
      : ioc(std::move(c)), acceptor(std::move(a)), listen_fd(acceptor.native_handle()) {}

  // Outlives the acceptor, whoever lets go of the server last.
  std::shared_ptr<asio::io_context> ioc;
  asio::ip::tcp::acceptor acceptor;  // touched only on its executor
  // The acceptor's socket, for refusing new connections from any thread at Close.
  const int listen_fd;
  // Written once, by Start under mu, and then read without the lock: readers come either through
  // the accept loop Start launches or after ServeConn has seen started set.
  LocalServerOptions options;
  // One of the two, by whether the server speaks TLS; set by Start.
  std::shared_ptr<http::Server> http1;
  std::shared_ptr<http2::NegotiatedServer> negotiated;
  // Connections still in their TLS handshake, which no HTTP server knows of yet; Close reaches
  // them through this.
  ConnTracker handshakes;
  mutable std::mutex mu;
  bool started = false;
  bool closed = false;
};

namespace {

using State = LocalServer::State;

// Splits at the last colon, so an IPv6 host keeps its own: "[::1]:8443" gives host "::1" and port
// 8443. A literal address is used as it is; other names go through a blocking lookup, of which the
// first result is taken.
Result<asio::ip::tcp::endpoint> resolveListenAddress(const asio::any_io_executor& ex, const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Fail("listen tcp " + address + ": address " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string_view port_text = std::string_view(address).substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character it can't use, so the end is compared too: "80x" is
  // refused, as is 65536.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
    return Fail("listen tcp " + address + ": address " + address + ": invalid port");
  // An empty host listens on every address, as for ":8443".
  if (host.empty()) return asio::ip::tcp::endpoint(asio::ip::tcp::v4(), static_cast<unsigned short>(port));
  boost::system::error_code parse_error;
  auto ip = asio::ip::make_address(host, parse_error);
  if (!parse_error) return asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(port));
  asio::ip::tcp::resolver resolver(ex);
  boost::system::error_code resolve_error;
  auto results = resolver.resolve(host, std::string(port_text), resolve_error);
  if (resolve_error || results.empty())
    return Fail("listen tcp " + address + ": lookup " + host + ": " + resolve_error.message());
  return results.begin()->endpoint();
}

asio::awaitable<void> serveOne(std::shared_ptr<State> state, engine::ConnPtr conn) {
  // The same test as in Start, so the server pointer used below is the one that was set.
  if (!state->options.tls) {
    co_await state->http1->ServeConn(std::move(conn));
    co_return;
  }
  std::optional<certs::AcceptedConn> accepted;
  {
    // Tracks the connection for the handshake only; the guard ends with this block, before HTTP is
    // served.
    ConnTracker::Guard tracked(state->handshakes, conn);
    if (!tracked) {
      (void)conn->Close();
      co_return;
    }
    (void)conn->SetDeadline(std::chrono::steady_clock::now() + state->options.handshake_timeout);
    // conn is not moved away here: the error text and the lifting of the deadline still need it.
    auto result = co_await state->options.tls->Accept(conn);
    if (!result) {
      // Accept closed the connection.
      if (state->options.error_log)
        state->options.error_log("http: TLS handshake error from " + conn->RemoteAddr().address + ": " +
                                 result.error().Text());
      co_return;
    }
    (void)conn->SetDeadline(engine::kNoDeadline);
    accepted = std::move(*result);
  }
  // Closes the connection itself when the server was closed meanwhile.
  co_await state->negotiated->ServeConn(std::move(accepted->conn), std::move(accepted->protocol));
}

// Runs until the acceptor is closed or fails for good. Each connection gets its own detached
// coroutine, so a slow handshake does not hold up the next accept.
asio::awaitable<void> acceptLoop(std::shared_ptr<State> state) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer backoff_timer(ex);
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(kUseTuple);
    if (ec) {
      // Close posts the acceptor's closing to this executor, so a closed server shows here.
      if (!state->acceptor.is_open()) co_return;
      if (!IsTransientAcceptError(ec)) {
        if (state->options.on_serve_error) state->options.on_serve_error(Error(ec));
        co_return;
      }
      // The next delay is derived from the last one; a successful accept sets it back to zero.
      backoff = NextAcceptBackoff(backoff);
      backoff_timer.expires_after(backoff);
      // Close does not cancel this wait; the loop notices the closed acceptor at its next accept.
      co_await backoff_timer.async_wait(kUseTuple);
      continue;
    }
    backoff = backoff.zero();
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    asio::co_spawn(ex, serveOne(state, engine::TcpConn::Make(std::move(socket))), asio::detached);
  }
}

// The addresses a loopback connection to the server would have.
class LoopbackConn final : public engine::ForwardingConn {
 public:
  LoopbackConn(engine::ConnPtr inner, engine::Addr local, engine::Addr remote)
      : ForwardingConn(std::move(inner)), local_(std::move(local)), remote_(std::move(remote)) {}
  engine::Addr LocalAddr() const override { return local_; }
  engine::Addr RemoteAddr() const override { return remote_; }

 private:
  engine::Addr local_;
  engine::Addr remote_;
};

}  // namespace

engine::ConnPtr AsLoopbackConn(engine::ConnPtr conn, const std::string& server_address) {
  // The system's choice of port for the agent's side is not known here; 0 stands for it.
  const bool v6 = !server_address.empty() && server_address.front() == '[';
  // A leading bracket marks IPv6: for "[::1]:41234" the remote address is "[::1]:0".
  engine::Addr remote{"tcp", v6 ? "[::1]:0" : "127.0.0.1:0"};
  return std::make_shared<LoopbackConn>(std::move(conn), engine::Addr{"tcp", server_address}, std::move(remote));
}

Result<std::unique_ptr<LocalServer>> LocalServer::Listen(std::shared_ptr<asio::io_context> ioc,
                                                        const std::string& address) {
  auto endpoint = resolveListenAddress(ioc->get_executor(), address);
  if (!endpoint) return Fail(endpoint.error());
  asio::ip::tcp::acceptor acceptor(*ioc);
  // Each step runs only while ec is clear, so the single check after them reports the first
  // failure.
  boost::system::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  // Lets a fixed port be bound again while old connections to it are still in TIME_WAIT.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listen tcp " + address + ": " + ec.message(), ec);
  // Read back from the socket, because with port 0 the real port is known only after the bind.
  auto bound = acceptor.local_endpoint(ec);
  if (ec) return Fail("listen tcp " + address + ": " + ec.message(), ec);
  std::string bound_address = engine::net::JoinHostPort(bound.address().to_string(), bound.port());
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<LocalServer>(
      new LocalServer(std::make_shared<State>(std::move(ioc), std::move(acceptor)), std::move(bound_address)));
}

LocalServer::LocalServer(std::shared_ptr<State> state, std::string address)
    : state_(std::move(state)), address_(std::move(address)) {}

LocalServer::~LocalServer() { (void)Close(); }

// Does nothing on a second call or after Close. Clients can connect from Listen on, but they wait
// in the backlog until the loop started here accepts them.
void LocalServer::Start(http::HandlerPtr handler, LocalServerOptions options) {
  http::ServerOptions server_options;
  // Copied, not moved, because serveOne also needs error_log, from the stored options, for failed
  // handshakes.
  server_options.error_log = options.error_log;
  {
    std::lock_guard lock(state_->mu);
    if (state_->started || state_->closed) return;
    state_->started = true;
    if (options.tls) {
      state_->negotiated = http2::NegotiatedServer::Make(std::move(handler), std::move(server_options));
    } else {
      state_->http1 = http::Server::Make(std::move(handler), std::move(server_options));
    }
    // Moved last, since the choice of server above still reads options.tls.
    state_->options = std::move(options);
  }
  // The io_context may already be running on another thread, so the loop can begin at once; all it
  // reads has to be set by now.
  asio::co_spawn(state_->acceptor.get_executor(), acceptLoop(state_), asio::detached);
}

asio::awaitable<void> LocalServer::ServeConn(engine::ConnPtr conn) {
  {
    // The lock is released before serveOne. Held for the life of a connection, it would block
    // Close and Closed for just as long.
    std::lock_guard lock(state_->mu);
    if (!state_->started || state_->closed) {
      (void)conn->Close();
      co_return;
    }
  }
  co_await serveOne(state_, std::move(conn));
}

bool LocalServer::Closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

Result<void> LocalServer::Close() {
  std::shared_ptr<http::Server> http1;
  std::shared_ptr<http2::NegotiatedServer> negotiated;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return {};
    state_->closed = true;
    // Copied under the lock but closed outside it, so code that asks Closed() during the teardown
    // does not deadlock on mu.
    http1 = state_->http1;
    negotiated = state_->negotiated;
  }
  // The servers first: connections still arriving are then closed at once.
  if (http1) http1->Close();
  if (negotiated) negotiated->Close();
  state_->handshakes.CloseAll();
  // Refuse new connections now, from whichever thread closes; the acceptor itself is closed
  // on its executor, where the accept loop then sees it closed.
  ::shutdown(state_->listen_fd, SHUT_RDWR);
  // The lambda holds its own reference to the State, so the acceptor still exists when this runs,
  // even if the destructor called Close.
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
  return {};
}

}  // namespace kyr::endpoint::plugins
