#include "engine/net/websocket_conn.h"

#include <boost/beast/websocket.hpp>

#include "engine/net/conn_async_stream.h"

namespace kyr::engine::net {

// Beast closes the transport through these when the WebSocket session ends.
void teardown(boost::beast::role_type, ConnAsyncStream& stream, boost::system::error_code& ec) {
  ec = {};
  (void)stream.conn()->Close();
}

template <typename TeardownHandler>
void async_teardown(boost::beast::role_type, ConnAsyncStream& stream, TeardownHandler&& handler) {
  (void)stream.conn()->Close();
  asio::post(stream.get_executor(), [h = std::forward<TeardownHandler>(handler)]() mutable {
    std::move(h)(boost::system::error_code{});
  });
}

namespace {

namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;

class WebSocketClientConn final : public Conn, public std::enable_shared_from_this<WebSocketClientConn> {
 public:
  WebSocketClientConn(ConnPtr conn, asio::strand<asio::any_io_executor> strand)
      : strand_(strand), ws_(ConnAsyncStream(conn, strand)), inner_(std::move(conn)) {
    ws_.text(true);
    ws_.auto_fragment(false);
    ws_.read_message_max(0);
  }

  asio::awaitable<Result<void>> Handshake(std::string host, std::string path) {
    co_return co_await asio::co_spawn(strand_, doHandshake(shared_from_this(), std::move(host), std::move(path)),
                                      asio::use_awaitable);
  }

  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    co_return co_await asio::co_spawn(strand_, doRead(shared_from_this(), buf), asio::use_awaitable);
  }
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override {
    co_return co_await asio::co_spawn(strand_, doWrite(shared_from_this(), buf), asio::use_awaitable);
  }
  Result<void> Close() override { return inner_->Close(); }

  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(Deadline d) override { return inner_->SetDeadline(d); }
  Result<void> SetReadDeadline(Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(Deadline d) override { return inner_->SetWriteDeadline(d); }

 private:
  static asio::awaitable<Result<void>> doHandshake(std::shared_ptr<WebSocketClientConn> self, std::string host,
                                                   std::string path) {
    std::string origin = "http://" + host;
    self->ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      req.set(http::field::origin, origin);
      req.erase(http::field::user_agent);
    }));
    auto [ec] = co_await self->ws_.async_handshake(host, path, kUseTuple);
    if (ec) co_return Fail(self->toError(ec));
    co_return Result<void>{};
  }

  static asio::awaitable<Result<std::size_t>> doRead(std::shared_ptr<WebSocketClientConn> self,
                                                     std::span<std::byte> buf) {
    for (;;) {
      auto [ec, n] = co_await self->ws_.async_read_some(asio::buffer(buf.data(), buf.size()), kUseTuple);
      if (ec) co_return Fail(self->toError(ec));
      // Empty frames carry nothing for the byte stream.
      if (n > 0) co_return n;
    }
  }

  static asio::awaitable<Result<std::size_t>> doWrite(std::shared_ptr<WebSocketClientConn> self,
                                                      std::span<const std::byte> buf) {
    auto [ec, n] = co_await self->ws_.async_write(asio::buffer(buf.data(), buf.size()), kUseTuple);
    if (ec) co_return Fail(self->toError(ec));
    co_return n;
  }

  Error toError(const boost::system::error_code& ec) const {
    if (ec == websocket::error::closed || ec == asio::error::eof) return EndOfStream();
    if (auto last = ws_.next_layer().LastError(); last && boost::system::error_code(last->Code()) == ec) return *last;
    return Error(ec);
  }

  asio::strand<asio::any_io_executor> strand_;
  websocket::stream<ConnAsyncStream> ws_;
  ConnPtr inner_;
};

}  // namespace

asio::awaitable<Result<ConnPtr>> NewWebSocketClientConn(ConnPtr conn, std::string host, std::string path) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto ws = std::make_shared<WebSocketClientConn>(std::move(conn), strand);
  if (auto h = co_await ws->Handshake(std::move(host), std::move(path)); !h) co_return Fail(h.error());
  co_return ws;
}

}  // namespace kyr::engine::net
