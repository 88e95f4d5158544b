// The base of connections that add something to another connection: every call goes to the
// inner connection unless the subclass overrides it.
#pragma once

#include <memory>

#include "engine/io/stream.h"

namespace kyr::engine {

class ForwardingConn : public Conn {
 public:
  explicit ForwardingConn(ConnPtr inner) : inner_(std::move(inner)) {}

  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override { return inner_->Read(buf); }
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override { return inner_->Write(buf); }
  Result<void> Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(Deadline d) override { return inner_->SetDeadline(d); }
  Result<void> SetReadDeadline(Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(Deadline d) override { return inner_->SetWriteDeadline(d); }

 protected:
  const ConnPtr& inner() const { return inner_; }

 private:
  ConnPtr inner_;
};

}  // namespace kyr::engine
