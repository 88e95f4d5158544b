#include "engine/net/tls_conn.h"

#include <optional>

#include "engine/net/conn_async_stream.h"

namespace kyr::engine::net {
namespace {

class TLSClientConn final : public Conn, public std::enable_shared_from_this<TLSClientConn> {
 public:
  TLSClientConn(ConnPtr conn, std::shared_ptr<const TLSClientConfig> config, const asio::any_io_executor& ex)
      : config_(std::move(config)),
        strand_(asio::make_strand(ex)),
        stream_(ConnAsyncStream(conn, strand_), *config_->context),
        handshake_done_(strand_),
        inner_(std::move(conn)) {
    handshake_done_.expires_at(asio::steady_timer::time_point::max());
  }

  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    co_return co_await asio::co_spawn(strand_, doRead(shared_from_this(), buf), asio::use_awaitable);
  }
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override {
    co_return co_await asio::co_spawn(strand_, doWrite(shared_from_this(), buf), asio::use_awaitable);
  }
  // Closing the transport is enough to end both sides; a close_notify would need a write that
  // may block on a peer that no longer reads.
  Result<void> Close() override { return inner_->Close(); }

  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(Deadline d) override { return inner_->SetDeadline(d); }
  Result<void> SetReadDeadline(Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(Deadline d) override { return inner_->SetWriteDeadline(d); }

 private:
  enum class HandshakeState { kNotStarted, kRunning, kDone };

  // All of these run on strand_, which serialises every use of the TLS engine.
  static asio::awaitable<Result<std::size_t>> doRead(std::shared_ptr<TLSClientConn> self, std::span<std::byte> buf) {
    if (auto h = co_await self->handshake(); !h) co_return Fail(h.error());
    auto [ec, n] = co_await self->stream_.async_read_some(asio::buffer(buf.data(), buf.size()), kUseTuple);
    if (ec) co_return Fail(self->toError(ec));
    co_return n;
  }
  static asio::awaitable<Result<std::size_t>> doWrite(std::shared_ptr<TLSClientConn> self,
                                                      std::span<const std::byte> buf) {
    if (auto h = co_await self->handshake(); !h) co_return Fail(h.error());
    auto [ec, n] = co_await asio::async_write(self->stream_, asio::buffer(buf.data(), buf.size()), kUseTuple);
    if (ec) co_return Fail(self->toError(ec));
    co_return n;
  }

  asio::awaitable<Result<void>> handshake() {
    if (state_ == HandshakeState::kRunning) {
      co_await handshake_done_.async_wait(kUseTuple);
    }
    if (state_ == HandshakeState::kNotStarted) {
      state_ = HandshakeState::kRunning;
      handshake_result_ = co_await runHandshake();
      state_ = HandshakeState::kDone;
      handshake_done_.cancel();
    }
    co_return *handshake_result_;
  }

  asio::awaitable<Result<void>> runHandshake() {
    const std::string& name = config_->server_name;
    boost::system::error_code parse_ec;
    asio::ip::make_address(name, parse_ec);
    // Server names go out in SNI; IP addresses are only checked against the certificate.
    if (parse_ec && !name.empty() && !SSL_set_tlsext_host_name(stream_.native_handle(), name.c_str())) {
      co_return Fail("tls: cannot set server name " + name);
    }
    stream_.set_verify_callback(asio::ssl::host_name_verification(name));
    auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::client, kUseTuple);
    if (ec) co_return Fail(toError(ec));
    co_return Result<void>{};
  }

  Error toError(const boost::system::error_code& ec) const {
    // A peer that closes the transport at a record boundary has finished its data.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return EndOfStream();
    if (auto last = stream_.next_layer().LastError(); last && last->Code() == ec) return *last;
    return Error(ec);
  }

  std::shared_ptr<const TLSClientConfig> config_;
  asio::strand<asio::any_io_executor> strand_;
  asio::ssl::stream<ConnAsyncStream> stream_;
  asio::steady_timer handshake_done_;
  HandshakeState state_ = HandshakeState::kNotStarted;
  std::optional<Result<void>> handshake_result_;
  ConnPtr inner_;
};

}  // namespace

ConnPtr NewTLSClientConn(ConnPtr conn, std::shared_ptr<const TLSClientConfig> config,
                         const asio::any_io_executor& ex) {
  return std::make_shared<TLSClientConn>(std::move(conn), std::move(config), ex);
}

}  // namespace kyr::engine::net
