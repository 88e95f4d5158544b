#include "engine/net/tls_conn.h"

#include <optional>

#include "engine/net/conn_async_stream.h"
#include "engine/net/layered_conn.h"

namespace kyr::engine::net {
namespace {

class TLSConn final : public LayeredConn {
 public:
  // `server_name` is checked against the server's certificate on the client side; the server
  // side leaves it empty.
  TLSConn(ConnPtr conn, std::shared_ptr<asio::ssl::context> context, asio::ssl::stream_base::handshake_type role,
          std::string server_name, Strand strand)
      : LayeredConn(conn, strand),
        context_(std::move(context)),
        role_(role),
        server_name_(std::move(server_name)),
        stream_(ConnAsyncStream(conn, strand), *context_),
        handshake_done_(strand) {
    handshake_done_.expires_at(asio::steady_timer::time_point::max());
  }

  asio::awaitable<Result<void>> Handshake() {
    auto op = handshake();
    co_return co_await onStrand(std::move(op));
  }

 private:
  enum class HandshakeState { kNotStarted, kRunning, kDone };

  // All of these run on the strand, which serialises every use of the TLS engine.
  asio::awaitable<Result<std::size_t>> readOnStrand(std::span<std::byte> buf) override {
    if (auto h = co_await handshake(); !h) co_return Fail(h.error());
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf.data(), buf.size()), kUseTuple);
    if (ec) co_return Fail(toError(ec));
    co_return n;
  }
  asio::awaitable<Result<std::size_t>> writeOnStrand(std::span<const std::byte> buf) override {
    if (auto h = co_await handshake(); !h) co_return Fail(h.error());
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(buf.data(), buf.size()), kUseTuple);
    if (ec) co_return Fail(toError(ec));
    co_return n;
  }

  // A reader and a writer may both arrive before the handshake ended: the first runs it and
  // the other waits for its result.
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
    if (role_ == asio::ssl::stream_base::client) {
      boost::system::error_code parse_ec;
      asio::ip::make_address(server_name_, parse_ec);
      // Server names go out in SNI; IP addresses are only checked against the certificate.
      if (parse_ec && !server_name_.empty() &&
          !SSL_set_tlsext_host_name(stream_.native_handle(), server_name_.c_str())) {
        co_return Fail("tls: cannot set server name " + server_name_);
      }
      stream_.set_verify_callback(asio::ssl::host_name_verification(server_name_));
    }
    auto [ec] = co_await stream_.async_handshake(role_, kUseTuple);
    if (ec) co_return Fail(toError(ec));
    co_return Result<void>{};
  }

  Error toError(const boost::system::error_code& ec) const {
    // A peer that closes the transport at a record boundary has finished its data.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return EndOfStream();
    if (auto last = stream_.next_layer().LastError(); last && last->Code() == ec) return *last;
    return Error(ec);
  }

  std::shared_ptr<asio::ssl::context> context_;
  asio::ssl::stream_base::handshake_type role_;
  std::string server_name_;
  asio::ssl::stream<ConnAsyncStream> stream_;
  asio::steady_timer handshake_done_;
  HandshakeState state_ = HandshakeState::kNotStarted;
  std::optional<Result<void>> handshake_result_;
};

}  // namespace

ConnPtr NewTLSClientConn(ConnPtr conn, std::shared_ptr<const TLSClientConfig> config,
                         const asio::any_io_executor& ex) {
  return std::make_shared<TLSConn>(std::move(conn), config->context, asio::ssl::stream_base::client,
                                   config->server_name, asio::make_strand(ex));
}

asio::awaitable<Result<ConnPtr>> AcceptTLSConn(ConnPtr conn, std::shared_ptr<asio::ssl::context> context) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto tls = std::make_shared<TLSConn>(std::move(conn), std::move(context), asio::ssl::stream_base::server, "",
                                       strand);
  if (auto h = co_await tls->Handshake(); !h) co_return Fail(h.error());
  co_return tls;
}

}  // namespace kyr::engine::net
