// A real WebSocket client and server talk through the proxy over loopback TCP.
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "endpoint/http/server.h"
#include "endpoint/reverse_proxy/reverse_proxy.h"
#include "support/run_coroutine.h"
#include "support/tcp_test_server.h"

namespace kyr::endpoint::reverse_proxy {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Echoes every message of every WebSocket session it accepts.
asio::awaitable<void> echoService(tcp::acceptor& acceptor) {
  // Each session gets its own detached coroutine, so an open session does not keep the next one
  // from being accepted.
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), [s = std::move(socket)]() mutable -> asio::awaitable<void> {
      websocket::stream<beast::tcp_stream> ws(std::move(s));
      auto [aec] = co_await ws.async_accept(kUseTuple);
      if (aec) co_return;
      for (;;) {
        // async_read appends to the buffer, so a new one per message keeps earlier messages out of
        // the echo.
        beast::flat_buffer buf;
        auto [rec, n] = co_await ws.async_read(buf, kUseTuple);
        if (rec) co_return;
        // Sends the reply with the same text or binary type as the message just read.
        ws.text(ws.got_text());
        auto [wec, wn] = co_await ws.async_write(buf.data(), kUseTuple);
        if (wec) co_return;
      }
    }, asio::detached);
  }
}

TEST(WebSocketThroughProxy, EchoesMessagesOfARealClient) {
  asio::io_context ioc;
  tcp::acceptor lan(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(ioc, echoService(lan), asio::detached);

  auto proxy = GetReverseProxy("http://127.0.0.1:" + std::to_string(lan.local_endpoint().port()), {});
  ASSERT_TRUE(proxy.has_value());
  auto server = http::Server::Make(*proxy);
  // The handler holds the server by value, which keeps it alive for as long as connections may
  // arrive.
  test::TcpTestServer front(ioc.get_executor(), [server](engine::ConnPtr c) { return server->ServeConn(c); });

  test::RunCoroutine(ioc, [&]() -> asio::awaitable<void> {
    websocket::stream<beast::tcp_stream> ws(ioc);
    auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), front.Port()), kUseTuple);
    CO_ASSERT_FALSE(cec);
    websocket::response_type res;
    // The response is kept because the fields the proxy added to the 101 can be checked only
    // there.
    auto [hec] = co_await ws.async_handshake(res, "app.example.com", "/ws", kUseTuple);
    CO_ASSERT_FALSE(hec);
    EXPECT_EQ(res.result_int(), 101u);
    EXPECT_NE(res.find("Keloway-Agent-Wan-Ip"), res.end());
    // The 200000-byte message is too large to count on a single read, so the proxy has to carry it
    // in pieces. The short one after it shows that the stream is still in step.
    for (std::string msg : {std::string("hello"), std::string(200000, 'x'), std::string("bye")}) {
      auto [wec, wn] = co_await ws.async_write(asio::buffer(msg), kUseTuple);
      CO_ASSERT_FALSE(wec);
      beast::flat_buffer buf;
      auto [rec, rn] = co_await ws.async_read(buf, kUseTuple);
      CO_ASSERT_FALSE(rec);
      EXPECT_EQ(beast::buffers_to_string(buf.data()), msg);
    }
    // Finishes only when the peer's close frame has come back, so the closing handshake must also
    // pass both ways.
    auto [clec] = co_await ws.async_close(websocket::close_code::normal, kUseTuple);
    EXPECT_FALSE(clec);
  }());
  lan.close();
}

}  // namespace
}  // namespace kyr::endpoint::reverse_proxy
