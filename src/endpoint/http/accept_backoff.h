// What accept loops do when accepting fails: a shortage of descriptors, memory or buffers, or
// a client that gave up in the queue, passes; the loop waits and tries again, doubling the wait
// from 5 ms up to 1 s, instead of spinning or giving up.
#pragma once

#include <algorithm>
#include <chrono>

#include "common/asio.h"

namespace kyr::endpoint::http {

inline bool IsTransientAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_memory || ec == asio::error::no_buffer_space ||
         ec == asio::error::connection_aborted || ec == boost::system::errc::too_many_files_open_in_system;
}

// The wait after one more failure in a row; zero means the last accept succeeded.
inline std::chrono::milliseconds NextAcceptBackoff(std::chrono::milliseconds previous) {
  return previous == previous.zero() ? std::chrono::milliseconds(5)
                                     : std::min(previous * 2, std::chrono::milliseconds(1000));
}

}  // namespace kyr::endpoint::http
