#include "devserver/tunnel_tls_conn.h"

#include "engine/io/errors.h"
#include "engine/net/conn_async_stream.h"

namespace kyr::devserver {
namespace {

using engine::Addr;
using engine::ConnPtr;
using engine::Deadline;
using engine::net::ConnAsyncStream;

class TlsServerConn final : public engine::Conn, public std::enable_shared_from_this<TlsServerConn> {
 public:
  TlsServerConn(ConnPtr conn, std::shared_ptr<asio::ssl::context> context, asio::strand<asio::any_io_executor> strand)
      : context_(std::move(context)), strand_(strand), stream_(ConnAsyncStream(conn, strand), *context_),
        inner_(std::move(conn)) {}

  asio::awaitable<Result<void>> Handshake() {
    co_return co_await asio::co_spawn(strand_, doHandshake(shared_from_this()), asio::use_awaitable);
  }
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    co_return co_await asio::co_spawn(strand_, doRead(shared_from_this(), buf), asio::use_awaitable);
  }
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override {
    co_return co_await asio::co_spawn(strand_, doWrite(shared_from_this(), buf), asio::use_awaitable);
  }
  // Closing the transport ends both directions; no close_notify, the peer may not be reading.
  Result<void> Close() override { return inner_->Close(); }

  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(Deadline d) override { return inner_->SetDeadline(d); }
  Result<void> SetReadDeadline(Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(Deadline d) override { return inner_->SetWriteDeadline(d); }

 private:
  // All of these run on strand_, which serialises every use of the TLS engine.
  static asio::awaitable<Result<void>> doHandshake(std::shared_ptr<TlsServerConn> self) {
    auto [ec] = co_await self->stream_.async_handshake(asio::ssl::stream_base::server, kUseTuple);
    if (ec) co_return Fail(self->toError(ec));
    co_return Result<void>{};
  }
  static asio::awaitable<Result<std::size_t>> doRead(std::shared_ptr<TlsServerConn> self, std::span<std::byte> buf) {
    auto [ec, n] = co_await self->stream_.async_read_some(asio::buffer(buf.data(), buf.size()), kUseTuple);
    if (ec) co_return Fail(self->toError(ec));
    co_return n;
  }
  static asio::awaitable<Result<std::size_t>> doWrite(std::shared_ptr<TlsServerConn> self,
                                                      std::span<const std::byte> buf) {
    auto [ec, n] = co_await asio::async_write(self->stream_, asio::buffer(buf.data(), buf.size()), kUseTuple);
    if (ec) co_return Fail(self->toError(ec));
    co_return n;
  }

  Error toError(const boost::system::error_code& ec) const {
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return engine::EndOfStream();
    if (auto last = stream_.next_layer().LastError(); last && last->Code() == ec) return *last;
    return Error(ec);
  }

  std::shared_ptr<asio::ssl::context> context_;
  asio::strand<asio::any_io_executor> strand_;
  asio::ssl::stream<ConnAsyncStream> stream_;
  ConnPtr inner_;
};

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> NewTlsServerContext(const std::string& cert_pem, const std::string& key_pem) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  context->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1,
                       ec);
  if (!ec) context->use_certificate_chain(asio::buffer(cert_pem), ec);
  if (!ec) context->use_private_key(asio::buffer(key_pem), asio::ssl::context::pem, ec);
  if (ec) return Fail("tls server context: " + ec.message());
  return context;
}

asio::awaitable<Result<engine::ConnPtr>> AcceptTls(engine::ConnPtr conn, std::shared_ptr<asio::ssl::context> context) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto tls = std::make_shared<TlsServerConn>(std::move(conn), std::move(context), strand);
  if (auto h = co_await tls->Handshake(); !h) co_return Fail(h.error().Wrap("tls handshake: "));
  co_return tls;
}

}  // namespace kyr::devserver
