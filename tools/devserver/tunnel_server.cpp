/*
 * Binds the tunnel and vhost ports, with KCP and the nat hole when asked for, and runs the
 * coroutines that accept and serve connections. A tunnel connection goes through
 * OpenTunnelTransport; then either a mux session yields its streams or the connection is itself
 * the one stream. The first message of a stream decides its role: a login registers a
 * ControlSession in the hub under a run id, and a work connection is handed to the session with
 * that id. Listen binds, and Start must follow before anything is accepted.
 */
#include "devserver/tunnel_server.h"

#include "devserver/random_id.h"
#include "devserver/tunnel_control.h"
#include "devserver/tunnel_listen.h"
#include "devserver/tunnel_nat_hole.h"
#include "devserver/tunnel_tls_conn.h"
#include "devserver/tunnel_transport.h"
#include "devserver/tunnel_vhost.h"
#include "engine/auth/auth_key.h"
#include "engine/io/tcp_conn.h"
#include "engine/msg/msg_io.h"
#include "engine/mux/session.h"
#include "engine/net/kcp/kcp_listener.h"

namespace kyr::devserver {

namespace msg = engine::msg;
using engine::ConnPtr;

struct TunnelServer::Listener {
  Listener(asio::ip::tcp::acceptor a, std::shared_ptr<TunnelHub> h)
      : acceptor(std::move(a)), port(acceptor.local_endpoint().port()), hub(std::move(h)) {}
  asio::ip::tcp::acceptor acceptor;
  // Read once from the bound socket, so a requested port 0 shows as the number the system gave,
  // and it can still be read after the acceptor is closed. It must stay declared after acceptor,
  // because members are initialized in that order.
  const unsigned short port;
  std::shared_ptr<TunnelHub> hub;
};

namespace {

// The protocol version the server announces.
constexpr const char* kServerVersion = "0.45.0";
// A client has this long to finish its transport handshakes and send its first frame.
constexpr auto kFirstFrameTimeout = std::chrono::seconds(10);

std::string newRunId() { return RandomHexId(8); }

asio::awaitable<void> handleLogin(std::shared_ptr<TunnelHub> hub, ConnPtr conn,
                                  std::shared_ptr<engine::mux::Session> session, msg::Login login) {
  msg::LoginResp resp;
  resp.Version = kServerVersion;
  resp.ServerUDPPort = hub->NatHolePort();
  const auto faults = hub->Faults();
  // A configured refusal text comes before the key check, so even a login with the right key is
  // refused with it.
  if (!faults.refuse_login.empty()) {
    resp.Error = faults.refuse_login;
  } else if (login.PrivilegeKey != engine::auth::GetAuthKey(hub->Options().token, login.Timestamp)) {
    resp.Error = "authorization failed";
  }
  if (!resp.Error.empty()) {
    hub->Log().Event("login refused: " + resp.Error);
    const msg::Message refusal = resp;
    (void)co_await msg::WriteMsg(*conn, refusal);
    // The client closes its session when it reads the refusal.
    (void)conn->Close();
    co_return;
  }

  // A client that logs in again with its run id takes the place of its old session.
  std::string run_id = login.RunID.empty() ? newRunId() : login.RunID;
  // The run id is worked out before this line because login is moved away here. conn is shared,
  // not moved, as the reply still has to be written on it.
  auto control = std::make_shared<ControlSession>(hub, conn, std::move(session), std::move(login), run_id);
  // Registered before the reply goes out, so that a work connection sent as soon as the client
  // learns its run id already finds this session.
  if (auto old = hub->AddControl(run_id, control)) old->Close();
  resp.RunID = run_id;
  const msg::Message accepted = resp;
  if (auto w = co_await msg::WriteMsg(*conn, accepted); !w) {
    control->Close();
    co_return;
  }
  hub->Log().Event("login accepted, run id [" + run_id + "]");
  co_await ControlSession::Run(std::move(control));
}

// The first frame of a stream (or plain connection) says what it is.
asio::awaitable<void> serveStream(std::shared_ptr<TunnelHub> hub, ConnPtr conn,
                                  std::shared_ptr<engine::mux::Session> session) {
  (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + kFirstFrameTimeout);
  // The deadline covers this one read and is lifted right after, so it does not cut off a control
  // or work connection that later sits idle.
  auto first = co_await msg::ReadMsg(*conn);
  (void)conn->SetReadDeadline(engine::kNoDeadline);
  if (!first) {
    (void)conn->Close();
    co_return;
  }
  hub->Log().Frame(*first);
  if (auto* login = std::get_if<msg::Login>(&*first)) {
    co_await handleLogin(hub, conn, std::move(session), std::move(*login));
  } else if (auto* work = std::get_if<msg::NewWorkConn>(&*first)) {
    if (auto control = hub->FindControl(work->RunID)) {
      // The control session has the connection from here on, so this branch does not close it.
      control->PutWorkConn(conn);
    } else {
      hub->Log().Event("work connection for unknown run id [" + work->RunID + "]");
      (void)conn->Close();
    }
  } else {
    (void)conn->Close();
  }
}

// Gives each stream a coroutine of its own, so one that is slow to send its first frame does not
// hold up the others. The loop ends when AcceptStream fails, and the session is closed then.
asio::awaitable<void> serveSession(std::shared_ptr<TunnelHub> hub, std::shared_ptr<engine::mux::Session> session) {
  for (;;) {
    auto stream = co_await session->AcceptStream();
    if (!stream) break;
    asio::co_spawn(hub->Executor(), serveStream(hub, *stream, session), asio::detached);
  }
  (void)session->Close();
}

// A TCP connection or a KCP session to the tunnel port: the same layers may follow.
asio::awaitable<void> serveTunnelConn(std::shared_ptr<TunnelHub> hub, ConnPtr tcp, bool kcp) {
  (void)tcp->SetReadDeadline(std::chrono::steady_clock::now() + kFirstFrameTimeout);
  // tcp stays in hand as the bottom connection whatever layers are put on it, so the deadline is
  // lifted and a failure is closed through it. The handshakes use up this deadline alone;
  // serveStream sets a new one for the first frame.
  auto transport = co_await OpenTunnelTransport(tcp, hub->Tls());
  (void)tcp->SetReadDeadline(engine::kNoDeadline);
  if (!transport) {
    hub->Log().Event("transport from " + tcp->RemoteAddr().address + " failed: " + transport.error().Text());
    (void)tcp->Close();
    co_return;
  }
  // For example, TLS inside WebSocket over TCP with multiplexing is logged as "websocket, tls,
  // yamux".
  std::string layers = std::string(kcp ? "kcp, " : "") + (transport->websocket ? "websocket, " : "") +
                       (transport->tls ? "tls, " : "") +
                       (transport->multiplexed ? "yamux" : "single stream");
  hub->Log().Event("transport from " + tcp->RemoteAddr().address + ": " + layers);
  if (!transport->multiplexed) {
    // The null session tells the login that there is no multiplexing.
    co_await serveStream(hub, transport->conn, nullptr);
    co_return;
  }
  auto session = engine::mux::Session::Server(transport->conn, engine::mux::Config{}, hub->Executor());
  co_await serveSession(hub, std::move(session));
}

asio::awaitable<void> acceptTunnel(std::shared_ptr<TunnelServer::Listener> l) {
  for (;;) {
    auto [ec, socket] = co_await l->acceptor.async_accept(kUseTuple);
    // Closing during a pending accept gives operation_aborted; closing during the back-off shows
    // as an acceptor that is no longer open. Both end the loop, while other errors are retried
    // after a pause.
    if (ec == asio::error::operation_aborted || !l->acceptor.is_open()) co_return;
    if (ec) {
      co_await BackOffAfterAcceptError();
      continue;
    }
    // Like the tunnel servers this stands in for: small frames go out at once.
    boost::system::error_code nodelay_ec;
    // An error here is ignored, as the connection works without the option.
    socket.set_option(asio::ip::tcp::no_delay(true), nodelay_ec);
    asio::co_spawn(l->hub->Executor(), serveTunnelConn(l->hub, engine::TcpConn::Make(std::move(socket)), false),
                   asio::detached);
  }
}

asio::awaitable<void> acceptKcp(std::shared_ptr<engine::kcp::KcpListener> listener, std::shared_ptr<TunnelHub> hub) {
  for (;;) {
    auto conn = co_await listener->Accept();
    // A failed Accept ends this loop, with no back-off as in the TCP loops.
    if (!conn) co_return;
    asio::co_spawn(hub->Executor(), serveTunnelConn(hub, std::move(*conn), true), asio::detached);
  }
}

// The KCP twin of a tunnel port chosen by the system may find its UDP number taken: then
// both are chosen again.
constexpr int kTwinPortAttempts = 20;

// The public HTTPS port: TLS ends here, with a certificate for the name the client asked for,
// and the plain requests are routed as on the HTTP port.
asio::awaitable<void> serveVhostHttps(std::shared_ptr<TunnelHub> hub, ConnPtr user) {
  (void)user->SetDeadline(std::chrono::steady_clock::now() + kFirstFrameTimeout);
  // The deadline set above bounds the handshake only; it is lifted before the requests are served.
  auto tls = co_await AcceptTls(user, hub->Tls());
  if (!tls) {
    (void)user->Close();
    co_return;
  }
  (void)user->SetDeadline(engine::kNoDeadline);
  co_await ServeVhostConn(std::move(hub), std::move(*tls));
}

// Serves both vhost ports; `https` only decides whether a TLS handshake comes before
// ServeVhostConn.
asio::awaitable<void> acceptVhost(std::shared_ptr<TunnelServer::Listener> l, bool https) {
  for (;;) {
    auto [ec, socket] = co_await l->acceptor.async_accept(kUseTuple);
    if (ec == asio::error::operation_aborted || !l->acceptor.is_open()) co_return;
    if (ec) {
      co_await BackOffAfterAcceptError();
      continue;
    }
    // Like the tunnel servers this stands in for: small frames go out at once.
    boost::system::error_code nodelay_ec;
    socket.set_option(asio::ip::tcp::no_delay(true), nodelay_ec);
    ConnPtr user = engine::TcpConn::Make(std::move(socket));
    if (https) {
      asio::co_spawn(l->hub->Executor(), serveVhostHttps(l->hub, std::move(user)), asio::detached);
    } else {
      asio::co_spawn(l->hub->Executor(), ServeVhostConn(l->hub, std::move(user)), asio::detached);
    }
  }
}

// Posts the close to the acceptor's executor instead of touching the socket from the calling
// thread. The job holds the listener, so it may run after the TunnelServer is gone.
void closeListener(const std::shared_ptr<TunnelServer::Listener>& l) {
  asio::post(l->acceptor.get_executor(), [l] {
    boost::system::error_code ec;
    l->acceptor.close(ec);
  });
}

}  // namespace

// Any failure returns early, and the acceptors bound so far close as they go out of scope.
Result<std::unique_ptr<TunnelServer>> TunnelServer::Listen(const asio::any_io_executor& ex, TunnelOptions options,
                                                           std::shared_ptr<asio::ssl::context> tls,
                                                           FaultSwitches& faults, TunnelLog& log) {
  std::optional<asio::ip::tcp::acceptor> tunnel;
  std::shared_ptr<engine::kcp::KcpListener> kcp;
  // If the system gives TCP port 40001, UDP 40001 is tried next; when that is taken, `continue`
  // drops the TCP acceptor and the next turn asks for a new number. The loop ends once `tunnel` is
  // set.
  for (int attempt = 0; !tunnel; ++attempt) {
    auto tcp = ListenTcp(ex, options.listen, options.tunnel_port);
    if (!tcp) return Fail(tcp.error().Wrap("tunnel port: "));
    if (options.kcp) {
      boost::system::error_code ec;
      auto ip = asio::ip::make_address(options.listen, ec);
      asio::ip::udp::endpoint twin(ip, tcp->local_endpoint().port());
      auto udp = engine::kcp::KcpListener::Listen(ex, twin, engine::kcp::KcpSettings::Dialled());
      if (!udp) {
        // A fixed port fails at the first try, since another turn would ask for the same number.
        // With a chosen port, attempts 0 to 18 go round again and a failure of attempt 19 is
        // returned.
        if (options.tunnel_port == 0 && attempt + 1 < kTwinPortAttempts) continue;
        return Fail(udp.error().Wrap("tunnel port (kcp): "));
      }
      kcp = std::move(*udp);
    }
    tunnel.emplace(std::move(*tcp));
  }
  auto vhost = ListenTcp(ex, options.listen, options.vhost_http_port);
  if (!vhost) return Fail(vhost.error().Wrap("vhost http port: "));
  auto vhost_https = ListenTcp(ex, options.listen, options.vhost_https_port);
  if (!vhost_https) return Fail(vhost_https.error().Wrap("vhost https port: "));
  // Copied out here because options is moved into the hub below.
  const bool nat_hole = options.nat_hole;
  const std::string listen = options.listen;
  const unsigned short nat_hole_port = options.nat_hole_port;
  auto hub = std::make_shared<TunnelHub>(ex, std::move(options), std::move(tls), faults, log);
  // The hub gets the port really bound, which differs from the option when that is 0.
  hub->SetVhostHttpPort(vhost->local_endpoint().port());
  std::shared_ptr<NatHoleServer> holes;
  if (nat_hole) {
    auto listening = NatHoleServer::Listen(hub, listen, nat_hole_port);
    if (!listening) return Fail(listening.error().Wrap("nat hole port: "));
    holes = std::move(*listening);
    // handleLogin announces this number to clients as ServerUDPPort, so it has to be set before
    // Start.
    hub->SetNatHolePort(holes->Port());
  }
  auto server = std::unique_ptr<TunnelServer>(new TunnelServer(hub, std::make_shared<Listener>(std::move(*tunnel), hub),
                                                               std::make_shared<Listener>(std::move(*vhost), hub),
                                                               std::make_shared<Listener>(std::move(*vhost_https), hub)));
  server->kcp_ = std::move(kcp);
  server->nat_hole_ = std::move(holes);
  return server;
}

TunnelServer::TunnelServer(std::shared_ptr<TunnelHub> hub, std::shared_ptr<Listener> tunnel,
                           std::shared_ptr<Listener> vhost, std::shared_ptr<Listener> vhost_https)
    : hub_(std::move(hub)), tunnel_(std::move(tunnel)), vhost_(std::move(vhost)), vhost_https_(std::move(vhost_https)) {}

TunnelServer::~TunnelServer() { Close(); }

unsigned short TunnelServer::TunnelPort() const { return tunnel_->port; }
unsigned short TunnelServer::VhostHttpPort() const { return hub_->VhostHttpPort(); }
unsigned short TunnelServer::VhostHttpsPort() const { return vhost_https_->port; }
unsigned short TunnelServer::NatHolePort() const { return hub_->NatHolePort(); }

// The accept coroutines hold the listeners and the hub by shared pointer, not the server itself.
void TunnelServer::Start() {
  asio::co_spawn(hub_->Executor(), acceptTunnel(tunnel_), asio::detached);
  asio::co_spawn(hub_->Executor(), acceptVhost(vhost_, false), asio::detached);
  asio::co_spawn(hub_->Executor(), acceptVhost(vhost_https_, true), asio::detached);
  if (kcp_) asio::co_spawn(hub_->Executor(), acceptKcp(kcp_, hub_), asio::detached);
  if (nat_hole_) nat_hole_->Start();
}

void TunnelServer::DropControls() {
  // The job captures the hub and not `this`, so it does not depend on the server living until it
  // runs.
  asio::post(hub_->Executor(), [hub = hub_] {
    auto controls = hub->Controls();
    hub->Log().Event("dropping " + std::to_string(controls.size()) + " control connection(s)");
    for (auto& c : controls) c->Close();
  });
}

// The listening sockets close when their posted jobs run, so the ports may still be taken when
// this returns. The controls are closed directly from the calling thread.
void TunnelServer::Close() {
  closeListener(tunnel_);
  closeListener(vhost_);
  closeListener(vhost_https_);
  if (kcp_) asio::post(hub_->Executor(), [kcp = kcp_] { kcp->Close(); });
  if (nat_hole_) nat_hole_->Close();
  for (auto& c : hub_->Controls()) c->Close();
}

}  // namespace kyr::devserver
