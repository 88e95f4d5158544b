// A connection wrapper that counts successful reads and writes and runs a hook on the first
// Close: how plug-ins give a connection slot back and how metering counts taken-over streams.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "engine/io/stream.h"

namespace kyr::usage {

class WrapConn final : public engine::Conn {
 public:
  using CloseFn = std::function<void()>;
  // Sees the byte count of each successful read or write.
  using CountFn = std::function<void(std::size_t n)>;

  explicit WrapConn(engine::ConnPtr conn, CloseFn close_fn = {}, CountFn read_fn = {},
                    CountFn write_fn = {})
      : conn_(std::move(conn)), close_fn_(std::move(close_fn)), read_fn_(std::move(read_fn)),
        write_fn_(std::move(write_fn)) {}

  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override;
  // Closes the wrapped connection every time; the hook runs on the first call only, because
  // joins close each side more than once and a slot must come back exactly once.
  Result<void> Close() override;

  engine::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  engine::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetDeadline(engine::Deadline d) override { return conn_->SetDeadline(d); }
  Result<void> SetReadDeadline(engine::Deadline d) override { return conn_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(engine::Deadline d) override { return conn_->SetWriteDeadline(d); }

  const engine::ConnPtr& Inner() const { return conn_; }

 private:
  engine::ConnPtr conn_;
  CloseFn close_fn_;
  CountFn read_fn_;
  CountFn write_fn_;
  std::atomic<bool> closed_{false};
};

}  // namespace kyr::usage
