// The connection adaptor the server takes in.
#pragma once

#include <memory>
#include <string>

#include "engine/io/stream.h"

namespace kyr::endpoint::http {

// A plain stream seen as a connection with fixed addresses; it has no deadlines.
class StreamConn final : public engine::Conn {
 public:
  StreamConn(engine::StreamPtr inner, engine::Addr remote, engine::Addr local)
      : inner_(std::move(inner)), remote_(std::move(remote)), local_(std::move(local)) {}

  // Read and Write hand out the inner stream's own awaitable and add no coroutine of their own.
  // Keep this object alive while one is pending, since it may hold the last reference to the
  // stream.
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    return inner_->Read(buf);
  }
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override {
    return inner_->Write(buf);
  }
  Result<std::size_t> WriteAvailable(std::span<const std::span<const std::byte>> pieces) override {
    return inner_->WriteAvailable(pieces);
  }
  bool WritesWithoutWaiting() const override { return inner_->WritesWithoutWaiting(); }
  Result<void> Close() override { return inner_->Close(); }
  engine::Addr LocalAddr() const override { return local_; }
  engine::Addr RemoteAddr() const override { return remote_; }
  // All three setters ignore their value and fail at once, so after the error no time limit is in
  // force. A wait can still be bounded from outside by closing the connection, as ConnWatchdog
  // does: Close reaches the inner stream.
  Result<void> SetDeadline(engine::Deadline) override { return unsupported(); }
  Result<void> SetReadDeadline(engine::Deadline) override { return unsupported(); }
  Result<void> SetWriteDeadline(engine::Deadline) override { return unsupported(); }

 private:
  static Result<void> unsupported() { return Fail("deadlines are not supported by this stream"); }

  engine::StreamPtr inner_;
  engine::Addr remote_;
  engine::Addr local_;
};

}  // namespace kyr::endpoint::http
