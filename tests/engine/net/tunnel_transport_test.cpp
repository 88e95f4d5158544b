// The tunnel client's transport stack (proxy, head byte, TLS, WebSocket) against a loopback
// WebSocket server, directly and through a real squid.
#include <gtest/gtest.h>

#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "engine/net/conn_util.h"
#include "engine/net/transport_hooks.h"
#include "support/run_coroutine.h"
#include "support/squid_fixture.h"
#include "test_certs.h"

namespace kyr::engine::net {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// What the server saw of the last connection.
struct Seen {
  bool head_byte = false;  // 0x17 came first, before the TLS handshake
  std::string target;      // the upgrade request's target
  std::string error;
};

// Takes the upgrade request, checks nothing more, and echoes every message.
template <typename NextLayer>
asio::awaitable<void> serveWebSocket(websocket::stream<NextLayer>& ws, std::shared_ptr<Seen> seen) {
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  auto [rec, read] = co_await http::async_read(ws.next_layer(), buf, req, kUseTuple);
  if (rec) {
    seen->error = "upgrade request: " + rec.message();
    co_return;
  }
  seen->target = std::string(req.target());
  auto [aec] = co_await ws.async_accept(req, kUseTuple);
  if (aec) {
    seen->error = "accept: " + aec.message();
    co_return;
  }
  for (;;) {
    beast::flat_buffer msg;
    auto [ec, n] = co_await ws.async_read(msg, kUseTuple);
    if (ec) co_return;
    ws.binary(true);
    auto [wec, m] = co_await ws.async_write(msg.data(), kUseTuple);
    if (wec) co_return;
  }
}

// With TLS the server only looks at what arrives inside the WebSocket: the head byte as the
// first message, then the TLS handshake, which it does not answer.
asio::awaitable<void> serveConnection(tcp::socket socket, bool tls, std::shared_ptr<Seen> seen) {
  websocket::stream<beast::tcp_stream> ws(std::move(socket));
  if (!tls) {
    co_await serveWebSocket(ws, seen);
    co_return;
  }
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  auto [rec, read] = co_await http::async_read(ws.next_layer(), buf, req, kUseTuple);
  if (rec) co_return;
  seen->target = std::string(req.target());
  auto [aec] = co_await ws.async_accept(req, kUseTuple);
  if (aec) co_return;
  beast::flat_buffer first;
  auto [ec, n] = co_await ws.async_read(first, kUseTuple);
  if (ec) co_return;
  seen->head_byte = n == 1 && *static_cast<const std::byte*>(first.data().data()) == kCustomTLSHeadByte;
}

asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor, bool tls, std::shared_ptr<Seen> seen) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kUseTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), serveConnection(std::move(socket), tls, seen), asio::detached);
  }
}

asio::awaitable<Result<std::string>> dialAndEcho(std::string addr, TunnelDialSettings settings) {
  auto options = TunnelDialOptions(settings);
  auto conn = co_await DialContext(addr, std::move(options));
  if (!conn) co_return Fail(conn.error());
  std::string message = "inside the tunnel";
  if (auto w = co_await WriteAll(**conn, message); !w) co_return Fail(w.error());
  std::string got(message.size(), '\0');
  if (auto r = co_await ReadFull(**conn, std::as_writable_bytes(std::span(got))); !r) co_return Fail(r.error());
  (void)(*conn)->Close();
  co_return got;
}

// The upgrade must travel through the proxy's tunnel (sent first, it would reach the proxy
// itself and never the server), and the head byte and TLS travel inside the WebSocket.
TEST(TunnelTransport, WebSocketRunsInsideProxyTunnelWithTlsInsideIt) {
  kyr::test::SquidFixture squid;
  ASSERT_EQ(squid.Error(), "");
  const auto& certs = test::GetTestCerts();
  auto client_tls = NewClientTLSConfig("", "", certs.ca, "server.test").value();
  struct Case {
    const char* name;
    bool proxy;
    bool tls;
  };
  const Case kCases[] = {
      {"direct", false, false},
      {"direct over TLS", false, true},
      {"through squid", true, false},
      {"through squid over TLS", true, true},
  };
  for (const auto& c : kCases) {
    asio::io_context ioc;
    auto acceptor = std::make_shared<tcp::acceptor>(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto seen = std::make_shared<Seen>();
    asio::co_spawn(ioc, acceptLoop(acceptor, c.tls, seen), asio::detached);
    TunnelDialSettings settings;
    settings.protocol = "websocket";
    settings.timeout = std::chrono::seconds(5);
    if (c.proxy) settings.proxy = ParseProxyURL("http://" + squid.Address()).value();
    if (c.tls) settings.tls = client_tls;
    std::string addr = "127.0.0.1:" + std::to_string(acceptor->local_endpoint().port());
    auto got = kyr::test::RunCoroutine(ioc, dialAndEcho(addr, settings), std::chrono::seconds(10));
    // The TLS handshake is left unanswered, so only the plain cases get their echo.
    if (!c.tls) {
      EXPECT_EQ(got ? *got : got.error().Text(), "inside the tunnel") << c.name;
    }
    EXPECT_EQ(seen->error, "") << c.name;
    EXPECT_EQ(seen->target, "/~!vesk") << c.name;
    EXPECT_EQ(seen->head_byte, c.tls) << c.name;
    acceptor->close();
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(50));
  }
}

}  // namespace
}  // namespace kyr::engine::net
