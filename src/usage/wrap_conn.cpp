/*
 * Forwards each call to the wrapped connection first and runs the optional hooks after it has
 * answered.
 */
#include "usage/wrap_conn.h"

namespace kyr::usage {

asio::awaitable<Result<std::size_t>> WrapConn::Read(std::span<std::byte> buf) {
  auto n = co_await conn_->Read(buf);
  if (n && read_fn_) read_fn_(*n);
  co_return n;
}

asio::awaitable<Result<std::size_t>> WrapConn::Write(std::span<const std::byte> buf) {
  auto n = co_await conn_->Write(buf);
  if (n && write_fn_) write_fn_(*n);
  co_return n;
}

Result<void> WrapConn::Close() {
  auto result = conn_->Close();
  // The exchange lets exactly one of several concurrent closers run the hook, even if the inner
  // Close failed.
  if (!closed_.exchange(true) && close_fn_) close_fn_();
  return result;
}

}  // namespace kyr::usage
