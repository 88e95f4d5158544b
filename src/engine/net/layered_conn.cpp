#include "engine/net/layered_conn.h"

namespace kyr::engine::net {

asio::awaitable<Result<std::size_t>> LayeredConn::Read(std::span<std::byte> buf) {
  auto op = readOnStrand(buf);
  co_return co_await onStrand(std::move(op));
}

asio::awaitable<Result<std::size_t>> LayeredConn::Write(std::span<const std::byte> buf) {
  auto op = writeOnStrand(buf);
  co_return co_await onStrand(std::move(op));
}

}  // namespace kyr::engine::net
