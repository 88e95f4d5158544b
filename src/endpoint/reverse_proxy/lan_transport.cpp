/*
 * Hands out connections to one target and takes them back through an idle list guarded by a mutex.
 * A caller asks TakeIdle first and uses Dial when it gets null; Release returns the connection or
 * closes it. Ownership moves with the unique_ptr, so a connection is either in the list or with
 * one caller, and checks and closes run outside the lock.
 */
#include "endpoint/reverse_proxy/lan_transport.h"

#include <charconv>
#include <tuple>

#include "engine/io/tcp_conn.h"
#include "engine/net/tls_conn.h"

namespace kyr::endpoint::reverse_proxy {
namespace {

std::shared_ptr<const engine::net::TLSClientConfig> makeTlsConfig(const LanTarget& target, bool insecure) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  if (insecure) {
    ctx->set_verify_mode(asio::ssl::verify_none);
  } else {
    boost::system::error_code ec;
    ctx->set_default_verify_paths(ec);
    // Set even when loading the system's root certificates failed, so that failure does not turn
    // verification off.
    ctx->set_verify_mode(asio::ssl::verify_peer);
  }
  return std::make_shared<const engine::net::TLSClientConfig>(engine::net::TLSClientConfig{ctx, target.host});
}

}  // namespace

LanTransport::LanTransport(LanTarget target, bool insecure, std::size_t max_idle)
    : target_(std::move(target)), max_idle_(max_idle) {
  // Stays null for "http", which is how Dial knows to leave the connection plain.
  if (target_.tls()) tls_ = makeTlsConfig(target_, insecure);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(target_.host, ec);
  unsigned port = 0;
  auto [end, pec] = std::from_chars(target_.port.data(), target_.port.data() + target_.port.size(), port);
  if (!ec && pec == std::errc() && end == target_.port.data() + target_.port.size() && port <= 65535)
    literal_ = asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
}

std::unique_ptr<LanConnection> LanTransport::TakeIdle(bool check_open) {
  for (;;) {
    std::unique_ptr<LanConnection> conn;
    {
      // Once popped, the connection belongs to this call alone, so the check below needs no lock.
      // Each pass removes one entry, so the loop ends with an open connection or an empty list.
      std::lock_guard lock(mu_);
      if (idle_.empty()) return nullptr;
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
    if (!check_open || conn->QuietAndOpen()) return conn;
    (void)conn->Conn()->Close();
  }
}

asio::awaitable<Result<std::unique_ptr<LanConnection>>> LanTransport::Dial() {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  boost::system::error_code cec;
  if (literal_) {
    // An address needs no lookup (Asio's resolver would run it on a thread of its own).
    std::tie(cec) = co_await socket.async_connect(*literal_, kUseTuple);
  } else {
    asio::ip::tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(target_.host, target_.port, kUseTuple);
    if (rec) co_return Fail("dial tcp " + target_.host + ":" + target_.port + ": " + rec.message(), rec);
    // Tries the resolved addresses in turn until one accepts; cec is set only if none does.
    std::tie(cec, std::ignore) = co_await asio::async_connect(socket, endpoints, kUseTuple);
  }
  if (cec) co_return Fail("dial tcp " + target_.host + ":" + target_.port + ": " + cec.message(), cec);
  boost::system::error_code ignored;
  // A failure here costs only latency, so it does not fail the dial.
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  auto tcp = engine::TcpConn::Make(std::move(socket));
  // Each request written is followed by a read of its answer: a write through the reactor gives
  // the service the turn it needs to answer before that read is tried.
  tcp->SetInlineWrites(false);
  engine::ConnPtr conn = std::move(tcp);
  if (tls_) conn = engine::net::NewTLSClientConn(std::move(conn), tls_, ex);
  co_return std::make_unique<LanConnection>(std::move(conn));
}

void LanTransport::Release(std::unique_ptr<LanConnection> conn) {
  {
    std::lock_guard lock(mu_);
    // At the limit the connection is not moved from, so the close after the lock still has it:
    // with 128 idle, the next one released is closed.
    if (idle_.size() < max_idle_) {
      idle_.push_back(std::move(conn));
      return;
    }
  }
  (void)conn->Conn()->Close();
}

}  // namespace kyr::endpoint::reverse_proxy
