// The errors of the multiplexer, with the texts its peers use for them.
#pragma once

#include "common/asio.h"
#include "common/result.h"

namespace kyr::engine::mux {

inline Error ErrInvalidVersion() { return Error("invalid protocol version"); }
// DecodeHeader returns this for a type byte above kGoAway.
inline Error ErrInvalidMsgType() { return Error("invalid msg type"); }
inline Error ErrSessionShutdown() { return Error("session shutdown"); }
inline Error ErrStreamsExhausted() { return Error("streams exhausted"); }
inline Error ErrDuplicateStream() { return Error("duplicate stream initiated"); }
inline Error ErrInvalidStreamID() { return Error("invalid stream id"); }
inline Error ErrRecvWindowExceeded() { return Error("recv window exceeded"); }
// Carries asio's timed_out code besides the text, converted from Boost's error_code to the
// standard one. The other timeouts below are built from text alone, so a test for that code
// doesn't find them through these constructors.
inline Error ErrTimeout() {
  return Error("i/o deadline reached", std::error_code(boost::system::error_code(asio::error::timed_out)));
}
// A stream's Write gives this once its own sending side is closed; a reset stream gives
// ErrConnectionReset instead, to readers as well.
inline Error ErrStreamClosed() { return Error("stream closed"); }
inline Error ErrUnexpectedFlag() { return Error("unexpected flag"); }
inline Error ErrRemoteGoAway() { return Error("remote end is not accepting connections"); }
inline Error ErrConnectionReset() { return Error("connection reset"); }
inline Error ErrConnectionWriteTimeout() { return Error("connection write timeout"); }
inline Error ErrKeepAliveTimeout() { return Error("keepalive timeout"); }
inline Error ErrStreamOpenTimeout() { return Error("stream open timeout"); }

}  // namespace kyr::engine::mux
