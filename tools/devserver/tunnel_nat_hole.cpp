/*
 * Introduces a visitor and the client of an xtcp proxy to each other over UDP. A visitor's
 * datagram is checked and recorded in holes_ under a new sid, and engageClient passes that sid to
 * the client over a work connection. The client then reports by UDP with the sid, and onClient
 * sends both sides the two addresses seen. The socket and holes_ are used on the strand, which
 * stands in for a lock; an entry in holes_ means that the report is still awaited.
 */
#include "devserver/tunnel_nat_hole.h"

#include "devserver/random_id.h"
#include "devserver/tunnel_control.h"
#include "engine/auth/auth_key.h"
#include "engine/msg/codec.h"
#include "engine/msg/msg_io.h"
#include "engine/net/dial.h"

namespace kyr::devserver {
namespace {

namespace msg = engine::msg;
using udp = asio::ip::udp;

// Requests are a few hundred bytes; bigger datagrams are not ours.
constexpr std::size_t kDatagramBuffer = 2048;
// After its report, the client confirms on the work connection within this.
constexpr auto kDetectTimeout = std::chrono::seconds(10);

std::string newSid() { return RandomHexId(12); }

std::string addressOf(const udp::endpoint& ep) { return engine::net::JoinHostPort(ep.address().to_string(), ep.port()); }

}  // namespace

Result<std::shared_ptr<NatHoleServer>> NatHoleServer::Listen(std::shared_ptr<TunnelHub> hub, const std::string& address,
                                                             unsigned short port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return Fail("listen: bad address " + address);
  auto strand = asio::make_strand(hub->Executor());
  udp::socket socket(strand);
  udp::endpoint endpoint(ip, port);
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.bind(endpoint, ec);
  if (ec) return Fail("listen udp " + address + ":" + std::to_string(port) + ": " + ec.message());
  return std::shared_ptr<NatHoleServer>(new NatHoleServer(std::move(hub), std::move(strand), std::move(socket)));
}

// The port is read back from the bound socket, so a request for port 0 yields the one the system
// chose.
NatHoleServer::NatHoleServer(std::shared_ptr<TunnelHub> hub, asio::strand<asio::any_io_executor> strand,
                             udp::socket socket)
    : hub_(std::move(hub)), strand_(std::move(strand)), socket_(std::move(socket)),
      port_(socket_.local_endpoint().port()) {}

// Separate from construction because shared_from_this needs an owning shared_ptr to exist; the
// loop then keeps the server alive until the socket closes.
void NatHoleServer::Start() { asio::co_spawn(strand_, receiveLoop(shared_from_this()), asio::detached); }

void NatHoleServer::Close() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    boost::system::error_code ec;
    self->socket_.close(ec);
    // Wakes the coroutines waiting for a report. They hold their timers themselves, so clearing
    // the table alone would leave them waiting out the full time.
    for (auto& [sid, hole] : self->holes_) hole.wait->cancel();
    self->holes_.clear();
  });
}

asio::awaitable<void> NatHoleServer::receiveLoop(std::shared_ptr<NatHoleServer> self) {
  std::vector<std::byte> buf(kDatagramBuffer);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await self->socket_.async_receive_from(asio::buffer(buf), from, kUseTuple);
    if (!self->socket_.is_open() || ec == asio::error::operation_aborted) co_return;
    // ICMP errors of earlier answers show up as failed reads on some systems; keep going.
    if (ec) continue;
    auto message = msg::ReadMsg(std::span<const std::byte>(buf.data(), n));
    if (!message) {
      self->hub_->Log().Event("nat hole: unreadable datagram from " + addressOf(from));
      continue;
    }
    self->hub_->Log().Frame(*message);
    if (auto* visitor = std::get_if<msg::NatHoleVisitor>(&*message)) {
      self->onVisitor(*visitor, from);
    } else if (auto* client = std::get_if<msg::NatHoleClient>(&*message)) {
      self->onClient(*client, from);
    }
  }
}

void NatHoleServer::onVisitor(const msg::NatHoleVisitor& visitor, const udp::endpoint& from) {
  auto route = hub_->FindXtcpProxy(visitor.ProxyName);
  auto control = route ? route->control.lock() : nullptr;
  if (!control) {
    refuse("xtcp server for [" + visitor.ProxyName + "] doesn't exist", from);
    return;
  }
  // The visitor proves that it knows the proxy's Sk by sending a key derived from it and the
  // timestamp; the same derivation here must give the same key.
  if (visitor.SignKey != engine::auth::GetAuthKey(route->proxy.Sk, visitor.Timestamp)) {
    refuse("xtcp connection of [" + visitor.ProxyName + "] auth failed", from);
    return;
  }
  std::string sid = newSid();
  // The time runs from here, so waiting for a work connection uses up part of it. The hole is
  // stored before the client can learn the sid, so its report will find an entry.
  auto wait = std::make_shared<asio::steady_timer>(strand_, kClientReportTimeout);
  holes_[sid] = Hole{visitor.ProxyName, from, wait};
  hub_->Log().Event("nat hole: visitor " + addressOf(from) + " for [" + visitor.ProxyName + "], sid [" + sid + "]");
  // Runs on its own so that receiveLoop goes on reading; the client's report arrives through that
  // same loop.
  asio::co_spawn(strand_, engageClient(shared_from_this(), std::move(control), visitor.ProxyName, std::move(sid)),
                 asio::detached);
}

void NatHoleServer::onClient(const msg::NatHoleClient& client, const udp::endpoint& from) {
  auto it = holes_.find(client.Sid);
  // The sid must exist and belong to the named proxy. A repeated report ends here too, as the
  // first one removed the entry.
  if (it == holes_.end() || it->second.proxy_name != client.ProxyName) {
    hub_->Log().Event("nat hole: report of unknown sid [" + client.Sid + "] from " + addressOf(from));
    return;
  }
  msg::NatHoleResp resp;
  resp.Sid = client.Sid;
  resp.VisitorAddr = addressOf(it->second.visitor);
  // The address is the datagram's source as seen by this server, not something the client states
  // about itself.
  resp.ClientAddr = addressOf(from);
  answer(resp, it->second.visitor);
  answer(resp, from);
  // The cancel wakes engageClient, and the missing entry tells it that the report came. Both
  // happen without a suspension in between, so on the strand it cannot see one without the other.
  it->second.wait->cancel();
  holes_.erase(it);
}

asio::awaitable<void> NatHoleServer::engageClient(std::shared_ptr<NatHoleServer> self,
                                                  std::shared_ptr<ControlSession> control, std::string proxy_name,
                                                  std::string sid) {
  // Looks the hole up afresh because it may have been erased during any co_await. When it is gone,
  // the error is only logged and the visitor gets no refusal.
  auto fail = [&](const std::string& error) {
    control->Log("proxy [" + proxy_name + "]: nat hole: " + error);
    auto it = self->holes_.find(sid);
    if (it == self->holes_.end()) return;
    self->refuse(error, it->second.visitor);
    self->holes_.erase(it);
  };

  auto got = co_await ControlSession::GetWorkConn(control);
  if (!got) {
    fail(got.error().Text());
    co_return;
  }
  engine::ConnPtr work = *got;
  const msg::Message start = msg::StartWorkConn{.ProxyName = proxy_name};
  const msg::Message hole = msg::NatHoleSid{sid};
  // The order matters to the receiver: StartWorkConn names the proxy, then the sid follows on the
  // same connection.
  auto told = co_await msg::WriteMsg(*work, start);
  if (told) told = co_await msg::WriteMsg(*work, hole);
  if (!told) {
    fail("work connection: " + told.error().Text());
    (void)work->Close();
    co_return;
  }

  // Still listed: the client has not reported yet.
  if (auto it = self->holes_.find(sid); it != self->holes_.end()) {
    // A copy of the shared pointer, because onClient erases the hole, and its reference to the
    // timer, while this coroutine waits on it.
    auto wait = it->second.wait;
    co_await wait->async_wait(kUseTuple);
    // Expiry and cancellation both end the wait, so the table decides: a sid still listed means
    // that no report came.
    if (self->holes_.contains(sid)) {
      fail("timeout waiting for the client's report");
      (void)work->Close();
      co_return;
    }
  }

  // The client confirms once it has punched towards the visitor; then the work connection
  // has served its purpose.
  (void)work->SetReadDeadline(std::chrono::steady_clock::now() + kDetectTimeout);
  // The result changes only the log line; both sides already have their addresses, and the work
  // connection is closed either way.
  auto confirmed = co_await msg::ReadMsg(*work);
  if (confirmed && std::holds_alternative<msg::NatHoleClientDetectOK>(*confirmed)) {
    control->Log("proxy [" + proxy_name + "]: nat hole: client detect ok, sid [" + sid + "]");
  } else {
    control->Log("proxy [" + proxy_name + "]: nat hole: no detect ok from the client, sid [" + sid + "]");
  }
  (void)work->Close();
}

// Sends once without a retry. A failed send is logged and otherwise ignored, so one unreachable
// peer does not stop the exchange with the other.
void NatHoleServer::answer(const msg::NatHoleResp& resp, const udp::endpoint& to) {
  auto packed = msg::Pack(resp);
  if (!packed) return;
  boost::system::error_code ec;
  socket_.send_to(asio::buffer(*packed), to, 0, ec);
  if (ec) hub_->Log().Event("nat hole: answer to " + addressOf(to) + " failed: " + ec.message());
}

// A refusal is a NatHoleResp with only Error filled in, sent to the address the request came from.
void NatHoleServer::refuse(const std::string& error, const udp::endpoint& to) {
  hub_->Log().Event("nat hole: refused " + addressOf(to) + ": " + error);
  msg::NatHoleResp resp;
  resp.Error = error;
  answer(resp, to);
}

}  // namespace kyr::devserver
