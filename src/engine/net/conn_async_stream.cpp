#include "engine/net/conn_async_stream.h"

namespace kyr::engine::net {

boost::system::error_code ConnAsyncStream::toCode(State& state, const Error& error) {
  {
    std::lock_guard lock(state.mu);
    state.last_error = error;
  }
  if (IsEndOfStream(error)) return asio::error::eof;
  if (error.Code()) return error.Code();
  // Errors without a system code (protocol errors of a wrapped stream) still end the layer above.
  return asio::error::connection_aborted;
}

}  // namespace kyr::engine::net
