// Errors shared by every connection type of the engine.
#pragma once

#include "common/asio.h"
#include "common/result.h"

namespace kyr::engine {

inline std::error_code StdCode(boost::system::error_code ec) { return ec; }

// An operation on a connection that was closed (by either side of this process).
inline Error ClosedConnError() {
  return Error("use of closed network connection", StdCode(asio::error::bad_descriptor));
}
// An operation that passed its deadline.
inline Error TimeoutError() { return Error("i/o timeout", StdCode(asio::error::timed_out)); }
inline bool IsTimeout(const Error& error) { return error.Code() == StdCode(asio::error::timed_out); }
inline bool IsClosedConn(const Error& error) { return error.Code() == StdCode(asio::error::bad_descriptor); }

}  // namespace kyr::engine
