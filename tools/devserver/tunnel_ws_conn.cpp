/*
 * Turns an accepted connection into a WebSocket server session that the rest of the program uses
 * as an ordinary byte stream. The handshake must succeed before the connection is handed out;
 * after that, reads and writes pass through Beast, while addresses, deadlines and closing go
 * straight to the underlying connection. Handshake, reads and writes all run on one strand,
 * because they share a Beast stream that is not thread-safe.
 */
#include "devserver/tunnel_ws_conn.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "engine/net/conn_async_stream.h"

namespace kyr::engine::net {

// Beast closes the transport through these when the WebSocket session ends.
void teardown(boost::beast::role_type, ConnAsyncStream& stream, boost::system::error_code& ec);
// Beast finds this by argument-dependent lookup, so it must stay in the namespace of
// ConnAsyncStream. The handler is posted because a completion handler must not run inside the call
// that starts the operation.
template <typename TeardownHandler>
void async_teardown(boost::beast::role_type, ConnAsyncStream& stream, TeardownHandler&& handler) {
  (void)stream.conn()->Close();
  asio::post(stream.get_executor(), [h = std::forward<TeardownHandler>(handler)]() mutable {
    std::move(h)(boost::system::error_code{});
  });
}

}  // namespace kyr::engine::net

namespace kyr::devserver {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using engine::Addr;
using engine::ConnPtr;
using engine::Deadline;
using engine::net::ConnAsyncStream;

class WebSocketServerConn final : public engine::Conn, public std::enable_shared_from_this<WebSocketServerConn> {
 public:
  // Members are initialised in declaration order: ws_ copies conn before inner_ takes it by move.
  // Declaring inner_ ahead of ws_ would hand the stream an empty pointer.
  WebSocketServerConn(ConnPtr conn, asio::strand<asio::any_io_executor> strand)
      : strand_(strand), ws_(ConnAsyncStream(conn, strand)), inner_(std::move(conn)) {
    ws_.binary(true);
    // Zero lifts Beast's message size limit, since message lengths mean nothing to a byte stream.
    ws_.read_message_max(0);
  }

  asio::awaitable<Result<void>> Accept(std::string path) {
    // The coroutine owns a reference to the object, which keeps it alive while the operation runs.
    // This needs an object already held by a shared_ptr, so it can't be called from the
    // constructor.
    co_return co_await asio::co_spawn(strand_, doAccept(shared_from_this(), std::move(path)), asio::use_awaitable);
  }
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    co_return co_await asio::co_spawn(strand_, doRead(shared_from_this(), buf), asio::use_awaitable);
  }
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override {
    co_return co_await asio::co_spawn(strand_, doWrite(shared_from_this(), buf), asio::use_awaitable);
  }
  // Ends the transport at once, without a WebSocket close frame.
  Result<void> Close() override { return inner_->Close(); }

  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(Deadline d) override { return inner_->SetDeadline(d); }
  Result<void> SetReadDeadline(Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(Deadline d) override { return inner_->SetWriteDeadline(d); }

 private:
  static asio::awaitable<Result<void>> doAccept(std::shared_ptr<WebSocketServerConn> self, std::string path) {
    beast::flat_buffer buffer;
    http::request<http::empty_body> req;
    auto [rec, rn] = co_await http::async_read(self->ws_.next_layer(), buffer, req, kUseTuple);
    if (rec) co_return Fail(self->toError(rec));
    // The target is compared whole, so "/x?a=1" does not match "/x".
    if (req.target() != path || !websocket::is_upgrade(req)) {
      http::response<http::string_body> res(http::status::not_found, req.version());
      res.set(http::field::content_type, "text/plain");
      res.body() = "404 page not found\n";
      res.prepare_payload();
      (void)co_await http::async_write(self->ws_.next_layer(), res, kUseTuple);
      (void)self->inner_->Close();
      co_return Fail("websocket: unexpected request " + std::string(req.method_string()) + " " +
                     std::string(req.target()));
    }
    // The request has already been taken off the stream, so it is passed in rather than read
    // again.
    auto [ec] = co_await self->ws_.async_accept(req, kUseTuple);
    if (ec) co_return Fail(self->toError(ec));
    co_return Result<void>{};
  }

  static asio::awaitable<Result<std::size_t>> doRead(std::shared_ptr<WebSocketServerConn> self,
                                                     std::span<std::byte> buf) {
    for (;;) {
      // Returns whatever part of a message is ready, so a 10-byte message read into 4-byte buffers
      // can arrive as 4, 4 and 2.
      auto [ec, n] = co_await self->ws_.async_read_some(asio::buffer(buf.data(), buf.size()), kUseTuple);
      if (ec) co_return Fail(self->toError(ec));
      // Empty frames carry nothing for the byte stream.
      if (n > 0) co_return n;
    }
  }

  static asio::awaitable<Result<std::size_t>> doWrite(std::shared_ptr<WebSocketServerConn> self,
                                                      std::span<const std::byte> buf) {
    // Sends the whole buffer as one complete message. Beast allows a read alongside a write but
    // not two writes at once, so callers must wait for each write to finish.
    auto [ec, n] = co_await self->ws_.async_write(asio::buffer(buf.data(), buf.size()), kUseTuple);
    if (ec) co_return Fail(self->toError(ec));
    co_return n;
  }

  Error toError(const boost::system::error_code& ec) const {
    // A WebSocket close and a plain end of the transport both become the ordinary end of stream.
    if (ec == websocket::error::closed || ec == asio::error::eof || ec == http::error::end_of_stream) {
      return engine::EndOfStream();
    }
    // The connection's own error is preferred, but only if its code matches, so an older,
    // unrelated one is not reported.
    if (auto last = ws_.next_layer().LastError(); last && boost::system::error_code(last->Code()) == ec) return *last;
    return Error(ec);
  }

  asio::strand<asio::any_io_executor> strand_;
  websocket::stream<ConnAsyncStream> ws_;
  ConnPtr inner_;
};

}  // namespace

asio::awaitable<Result<engine::ConnPtr>> AcceptWebSocket(engine::ConnPtr conn, std::string path) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto ws = std::make_shared<WebSocketServerConn>(std::move(conn), strand);
  if (auto a = co_await ws->Accept(std::move(path)); !a) co_return Fail(a.error());
  co_return ws;
}

}  // namespace kyr::devserver
