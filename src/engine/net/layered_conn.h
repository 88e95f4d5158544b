// The shell of connections that run a protocol layer (WebSocket) over another
// connection through an Asio or Beast stream: every operation of the layer runs on one strand,
// and Close, addresses and deadlines go to the connection underneath.
#pragma once

#include <memory>

#include "common/asio.h"
#include "engine/io/forwarding_conn.h"

namespace kyr::engine::net {

class LayeredConn : public ForwardingConn, public std::enable_shared_from_this<LayeredConn> {
 public:
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) final;
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) final;
  // Close, addresses and deadlines go to the transport: closing it ends both directions at
  // once, where a closing handshake of the layer would need a write that may block on a peer
  // that no longer reads.

 protected:
  using Strand = asio::strand<asio::any_io_executor>;
  LayeredConn(ConnPtr inner, Strand strand) : ForwardingConn(std::move(inner)), strand_(std::move(strand)) {}

  // The layer's own operations; called on the strand only.
  virtual asio::awaitable<Result<std::size_t>> readOnStrand(std::span<std::byte> buf) = 0;
  virtual asio::awaitable<Result<std::size_t>> writeOnStrand(std::span<const std::byte> buf) = 0;

  // Runs `op`, a coroutine of this object not yet started, on the strand, keeping the object
  // alive until it ends.
  template <typename T>
  asio::awaitable<T> onStrand(asio::awaitable<T> op) {
    auto held = holding(shared_from_this(), std::move(op));
    co_return co_await asio::co_spawn(strand_, std::move(held), asio::use_awaitable);
  }

  const Strand& strand() const { return strand_; }

 private:
  template <typename T>
  static asio::awaitable<T> holding([[maybe_unused]] std::shared_ptr<LayeredConn> self, asio::awaitable<T> op) {
    co_return co_await std::move(op);
  }

  Strand strand_;
};

}  // namespace kyr::engine::net
