// An Asio AsyncStream face over a Conn, so that Asio's TLS stream and Beast's WebSocket
// stream can run on any of the engine's connections.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "common/asio.h"
#include "engine/io/stream.h"

namespace kyr::engine::net {

class ConnAsyncStream {
 public:
  using executor_type = asio::any_io_executor;

  // Operations complete on `ex`; use a strand when the layer above needs serial completions.
  ConnAsyncStream(ConnPtr conn, executor_type ex)
      : state_(std::make_shared<State>(std::move(conn))), ex_(std::move(ex)) {}

  executor_type get_executor() const noexcept { return ex_; }
  // Asio's TLS stream asks for the layer it may close; this is the bottom of the stack.
  using lowest_layer_type = ConnAsyncStream;
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  const ConnPtr& conn() const { return state_->conn; }

  // The Conn error behind the last failed operation, to give callers its text rather than
  // only the code the layer above saw.
  std::optional<Error> LastError() const {
    std::lock_guard lock(state_->mu);
    return state_->last_error;
  }

  // Beast closes the transport through this when a timeout or a failed handshake ends a session.
  friend void beast_close_socket(ConnAsyncStream& stream) { (void)stream.conn()->Close(); }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<State> state, executor_type ex, asio::mutable_buffer buf) {
          spawnOp(std::move(state), std::move(ex), std::move(handler),
                  [buf](Conn& conn) { return conn.Read({static_cast<std::byte*>(buf.data()), buf.size()}); },
                  buf.size());
        },
        token, state_, ex_, firstBuffer<asio::mutable_buffer>(buffers));
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<State> state, executor_type ex, asio::const_buffer buf) {
          spawnOp(std::move(state), std::move(ex), std::move(handler),
                  [buf](Conn& conn) {
                    return conn.Write({static_cast<const std::byte*>(buf.data()), buf.size()});
                  },
                  buf.size());
        },
        token, state_, ex_, firstBuffer<asio::const_buffer>(buffers));
  }

 private:
  struct State {
    explicit State(ConnPtr c) : conn(std::move(c)) {}
    ConnPtr conn;
    mutable std::mutex mu;
    std::optional<Error> last_error;
  };

  template <typename Buffer, typename Sequence>
  static Buffer firstBuffer(const Sequence& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  static boost::system::error_code toCode(State& state, const Error& error);

  template <typename Handler, typename Op>
  static void spawnOp(std::shared_ptr<State> state, executor_type ex, Handler handler, Op op, std::size_t size) {
    auto run = [](std::shared_ptr<State> state, Op op,
                  std::size_t size) -> asio::awaitable<std::pair<boost::system::error_code, std::size_t>> {
      if (size == 0) co_return std::pair{boost::system::error_code{}, std::size_t{0}};
      auto n = co_await op(*state->conn);
      if (!n) co_return std::pair{toCode(*state, n.error()), std::size_t{0}};
      co_return std::pair{boost::system::error_code{}, *n};
    };
    asio::co_spawn(ex, run(std::move(state), std::move(op), size),
                   [handler = std::move(handler)](std::exception_ptr e,
                                                  std::pair<boost::system::error_code, std::size_t> r) mutable {
                     if (e) r = {asio::error::fault, 0};
                     std::move(handler)(r.first, r.second);
                   });
  }

  std::shared_ptr<State> state_;
  executor_type ex_;
};

}  // namespace kyr::engine::net
