/*
 * Runs one client's control connection from login to teardown. Run encrypts the connection, starts
 * writeLoop as its writer, then reads messages and passes them to handle one after another;
 * replies travel through the send_ channel instead of being written in place. Code that needs a
 * connection to the client takes it from pool_, which PutWorkConn fills and GetWorkConn empties
 * and reorders. mu_ guards closed_ and proxies_, while names and routes live in the shared hub, so
 * a proxy has to be undone there as well as here.
 */
#include "devserver/tunnel_control.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

#include "devserver/tunnel_tcp_proxy.h"
#include "engine/crypto/encryption.h"
#include "engine/msg/msg_io.h"

namespace kyr::devserver {

using engine::ConnPtr;
namespace msg = engine::msg;

namespace {
// Idle work connections beyond this are refused; the client asks for at most pool_count.
constexpr std::size_t kMaxPool = 256;
}  // namespace

ControlSession::ControlSession(std::shared_ptr<TunnelHub> hub, ConnPtr conn, std::shared_ptr<engine::mux::Session> session,
                               msg::Login login, std::string run_id)
    : hub_(std::move(hub)), conn_(std::move(conn)), session_(std::move(session)), login_(std::move(login)),
      run_id_(std::move(run_id)), send_(hub_->Executor(), 100), pool_(hub_->Executor(), kMaxPool) {}

asio::awaitable<void> ControlSession::Run(std::shared_ptr<ControlSession> self) {
  // Both directions are encrypted from here on; our first write starts with our IV.
  auto enc = engine::crypto::WithEncryption(self->conn_, self->Token());
  if (!enc) {
    self->Log(enc.error().Text());
    self->Close();
    co_return;
  }
  engine::StreamPtr stream = *enc;
  // The writer must be running before the requests below: send_ buffers 100 messages, so with a
  // PoolCount of 150 the 101st send may have to wait until writeLoop takes one out. A PoolCount of
  // zero or less asks for nothing.
  asio::co_spawn(self->hub_->Executor(), writeLoop(self, stream), asio::detached);
  for (std::int64_t i = 0; i < self->login_.PoolCount; ++i) co_await self->requestWorkConn();

  for (;;) {
    auto message = co_await msg::ReadMsg(*stream);
    if (!message) {
      self->Log("control connection closed: " + message.error().Text());
      break;
    }
    self->hub_->Log().Frame(*message);
    co_await self->handle(std::move(*message));
  }
  self->Close();
}

// The one place that writes to the encrypted stream, so frames queued by different coroutines
// cannot interleave. It ends when Close has closed send_, or closes the session itself when a
// write fails.
asio::awaitable<void> ControlSession::writeLoop(std::shared_ptr<ControlSession> self, engine::StreamPtr enc) {
  for (;;) {
    auto [ec, message] = co_await self->send_.async_receive(kUseTuple);
    if (ec) break;
    if (auto w = co_await msg::WriteMsg(*enc, message); !w) {
      self->Close();
      break;
    }
  }
}

asio::awaitable<void> ControlSession::send(msg::Message message) {
  // Fails quietly once the session is closed: the client is gone.
  (void)co_await send_.async_send(boost::system::error_code{}, std::move(message), kUseTuple);
}

asio::awaitable<void> ControlSession::requestWorkConn() {
  msg::Message request = msg::ReqWorkConn{};
  co_await send(std::move(request));
}

asio::awaitable<void> ControlSession::handle(msg::Message message) {
  // A copy taken once per message: changed switches apply from the next message on, not halfway
  // through this one.
  const auto faults = hub_->Faults();
  if (auto* proxy = std::get_if<msg::NewProxy>(&message)) {
    if (faults.ignore_new_proxy) co_return;
    msg::NewProxyResp resp;
    if (auto refusal = faults.ProxyRefusal(proxy->ProxyName); !refusal.empty()) {
      resp.ProxyName = proxy->ProxyName;
      resp.Error = refusal;
    } else {
      resp = registerProxy(*proxy);
    }
    msg::Message answer = std::move(resp);
    co_await send(std::move(answer));
  } else if (auto* close = std::get_if<msg::CloseProxy>(&message)) {
    // unpublish takes the hub's lock while mu_ is held, so the order is mu_ first, then the hub.
    // Hub code must not call into a session under its own lock.
    std::lock_guard lock(mu_);
    if (auto it = proxies_.find(close->ProxyName); it != proxies_.end()) {
      unpublish(it->second);
      proxies_.erase(it);
    }
  } else if (std::holds_alternative<msg::Ping>(message)) {
    if (!faults.no_pong) {
      msg::Message pong = msg::Pong{};
      co_await send(std::move(pong));
    }
  }
}

// Claims the name first, so that no other client can take it during setup, then opens what the
// type needs, and records the proxy last. A non-empty resp.Error is the failure signal throughout,
// and each failing path after the claim gives the name back.
msg::NewProxyResp ControlSession::registerProxy(const msg::NewProxy& proxy) {
  msg::NewProxyResp resp;
  resp.ProxyName = proxy.ProxyName;
  if (!hub_->ClaimProxyName(proxy.ProxyName)) {
    resp.Error = "proxy [" + proxy.ProxyName + "] is already in use";
    return resp;
  }
  Published published{.cfg = proxy};
  const auto& options = hub_->Options();
  if (proxy.ProxyType == "tcp") {
    auto listener = TcpProxyListener::Listen(hub_->Executor(), options.listen,
                                             static_cast<unsigned short>(proxy.RemotePort), weak_from_this(), proxy);
    if (!listener) {
      resp.Error = listener.error().Text();
    } else {
      published.listener = *listener;
      published.listener->Start();
      resp.RemoteAddr = ":" + std::to_string(published.listener->Port());
    }
  } else if (proxy.ProxyType == "http") {
    published.hosts = proxy.CustomDomains;
    if (options.extra_http_hosts) {
      for (auto& host : options.extra_http_hosts(proxy)) {
        // A host the client listed itself is not added twice; the comparison here is exact, while
        // the route table ignores case and port.
        if (std::find(published.hosts.begin(), published.hosts.end(), host) == published.hosts.end())
          published.hosts.push_back(std::move(host));
      }
    }
    if (!proxy.SubDomain.empty()) {
      if (options.subdomain_host.empty()) {
        resp.Error = "subdomain is not supported because this feature is not enabled in remote tunnel server";
      } else {
        // SubDomain "web" with subdomain_host "example.com" publishes "web.example.com".
        published.hosts.push_back(proxy.SubDomain + "." + options.subdomain_host);
      }
    }
    if (resp.Error.empty() && published.hosts.empty()) resp.Error = "no custom domain or subdomain for http proxy";
    if (resp.Error.empty()) {
      // All or nothing: on a conflict no host was added, and the one in conflict belongs to
      // another route, so the list is emptied rather than left looking owned by this proxy.
      if (auto added = hub_->AddHttpRoutes(published.hosts, HttpRoute{proxy, weak_from_this()}); !added) {
        resp.Error = added.error().Text();
        published.hosts.clear();
      } else {
        resp.RemoteAddr = "http://" + NormalizeHost(published.hosts.front()) + ":" +
                          std::to_string(hub_->VhostHttpPort());
      }
    }
  } else if (proxy.ProxyType == "xtcp") {
    // Visitors reach it through the UDP port where holes are punched; nothing listens here.
    if (hub_->NatHolePort() == 0) {
      resp.Error = "xtcp is not supported because the nat hole port is off";
    } else {
      hub_->AddXtcpProxy(HttpRoute{proxy, weak_from_this()});
      published.xtcp = true;
    }
  } else {
    resp.Error = "proxy type [" + proxy.ProxyType + "] is not supported";
  }

  // Only the name needs undoing here, because the branches that set an error leave no listener or
  // route behind.
  if (!resp.Error.empty()) {
    hub_->ReleaseProxyName(proxy.ProxyName);
    return resp;
  }
  std::lock_guard lock(mu_);
  // Close can run during the setup above, for one from writeLoop. It sets closed_ and empties
  // proxies_ under this same lock, so a proxy stored afterwards would stay published with nobody
  // left to remove it.
  if (closed_) {
    unpublish(published);
    resp.Error = "control connection closed";
    return resp;
  }
  proxies_[proxy.ProxyName] = std::move(published);
  return resp;
}

// The name is released last. If it went first, another client could claim it and list its own xtcp
// proxy, which RemoveXtcpProxy would then erase by name.
void ControlSession::unpublish(Published& published) {
  if (published.listener) published.listener->Close();
  if (!published.hosts.empty()) hub_->RemoveHttpRoutes(published.hosts);
  if (published.xtcp) hub_->RemoveXtcpProxy(published.cfg.ProxyName);
  hub_->ReleaseProxyName(published.cfg.ProxyName);
}

void ControlSession::Close() {
  std::map<std::string, Published> proxies;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // The map is moved out so that the listeners and routes are taken down without holding mu_;
    // closed_ is already set, so registerProxy adds nothing more.
    proxies.swap(proxies_);
  }
  for (auto& [name, published] : proxies) unpublish(published);
  // Passing `this` lets the hub keep a newer session that has taken over the same run id.
  hub_->RemoveControl(run_id_, this);
  send_.close();
  (void)conn_->Close();
  if (session_) (void)session_->Close();
  // Idle work connections belong to this login only.
  while (pool_.try_receive([](boost::system::error_code, ConnPtr c) {
    if (c) (void)c->Close();
  })) {
  }
  // Closed only after draining. A GetWorkConn still waiting now gets an error, and a later
  // PutWorkConn fails to send and closes its connection.
  pool_.close();
}

void ControlSession::PutWorkConn(ConnPtr conn) {
  // Never waits: when the pool is full or closed the connection is dropped. `conn` is passed as a
  // copy so that it is still there to close after a failed send.
  if (!pool_.try_send(boost::system::error_code{}, conn)) (void)conn->Close();
}

asio::awaitable<Result<ConnPtr>> ControlSession::GetWorkConn(std::shared_ptr<ControlSession> self) {
  using namespace asio::experimental::awaitable_operators;
  ConnPtr conn;
  self->pool_.try_receive([&conn](boost::system::error_code ec, ConnPtr c) {
    if (!ec) conn = std::move(c);
  });
  // The pool was empty: ask for one and wait for whichever comes first, the connection (index 0)
  // or the timer (index 1). The loser is cancelled.
  if (!conn) {
    co_await self->requestWorkConn();
    asio::steady_timer timer(self->hub_->Executor(), self->hub_->Options().work_conn_timeout);
    auto received = self->pool_.async_receive(kUseTuple);
    auto expired = timer.async_wait(kUseTuple);
    auto first = co_await (std::move(received) || std::move(expired));
    // The request stays outstanding; if the client answers late, PutWorkConn puts that connection
    // in the pool for the next caller.
    if (first.index() == 1) co_return Fail("timeout waiting for a work connection");
    auto [ec, c] = std::get<0>(std::move(first));
    if (ec || !c) co_return Fail("control connection closed");
    conn = std::move(c);
  }
  // Replaces the one just taken. Starting from an empty pool this makes two requests in all, one
  // for this caller and one to refill.
  co_await self->requestWorkConn();
  co_return conn;
}

}  // namespace kyr::devserver
