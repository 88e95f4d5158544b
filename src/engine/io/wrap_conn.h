// Presents a stream as a connection, borrowing addresses and deadlines from the connection
// underneath when there is one.
#pragma once

#include "engine/io/stream.h"

namespace kyr::engine {

class WrapReadWriteCloserConn final : public Conn {
 public:
  WrapReadWriteCloserConn(StreamPtr s, ConnPtr under_conn) : s_(std::move(s)), under_conn_(std::move(under_conn)) {}

  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override { return s_->Read(buf); }
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override { return s_->Write(buf); }
  // Closes the stream only; whether that closes the connection underneath is the stream's call.
  Result<void> Close() override { return s_->Close(); }
  Addr LocalAddr() const override { return under_conn_ ? under_conn_->LocalAddr() : Addr{"tcp", ""}; }
  Addr RemoteAddr() const override { return under_conn_ ? under_conn_->RemoteAddr() : Addr{"tcp", ""}; }
  Result<void> SetDeadline(Deadline d) override;
  Result<void> SetReadDeadline(Deadline d) override;
  Result<void> SetWriteDeadline(Deadline d) override;

 private:
  StreamPtr s_;
  ConnPtr under_conn_;
};

std::shared_ptr<WrapReadWriteCloserConn> WrapReadWriteCloserToConn(StreamPtr s, ConnPtr under_conn);

}  // namespace kyr::engine
