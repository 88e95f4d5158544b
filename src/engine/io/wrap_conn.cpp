/*
 * Passes deadlines to the connection underneath, or refuses them with operation_not_supported when
 * there is none, since a plain stream has no deadline to set.
 */
#include "engine/io/wrap_conn.h"

namespace kyr::engine {
namespace {

// Formed like a network operation error: operation, network, then the cause.
Error deadlineNotSupported() {
  return Error("set wrap: deadline not supported",
               std::make_error_code(std::errc::operation_not_supported));
}

}  // namespace

Result<void> WrapReadWriteCloserConn::SetDeadline(Deadline d) {
  if (!under_conn_) return Fail(deadlineNotSupported());
  return under_conn_->SetDeadline(d);
}
Result<void> WrapReadWriteCloserConn::SetReadDeadline(Deadline d) {
  if (!under_conn_) return Fail(deadlineNotSupported());
  return under_conn_->SetReadDeadline(d);
}
Result<void> WrapReadWriteCloserConn::SetWriteDeadline(Deadline d) {
  if (!under_conn_) return Fail(deadlineNotSupported());
  return under_conn_->SetWriteDeadline(d);
}

// A null under_conn is allowed: reads, writes and Close still go to the stream, but the addresses
// have empty text.
std::shared_ptr<WrapReadWriteCloserConn> WrapReadWriteCloserToConn(StreamPtr s, ConnPtr under_conn) {
  return std::make_shared<WrapReadWriteCloserConn>(std::move(s), std::move(under_conn));
}

}  // namespace kyr::engine
