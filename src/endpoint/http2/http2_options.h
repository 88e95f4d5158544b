// The HTTP/2 settings of the local servers, beside the limits they share with HTTP/1.1
// (head size, time-outs, error log: http::ServerOptions).
#pragma once

#include <chrono>
#include <cstdint>

namespace kyr::endpoint::http2 {

struct Http2Options {
  // Streams a client may have open at once (SETTINGS_MAX_CONCURRENT_STREAMS).
  std::uint32_t max_concurrent_streams = 250;
  // Request body bytes a client may send ahead of what the handler has read, per stream and
  // for the whole connection: the receive windows. Window space comes back only as handlers
  // read, so a slow handler slows its client down and what a connection buffers stays below
  // `connection_window`.
  std::uint32_t stream_window = 256 * 1024;
  std::uint32_t connection_window = 1024 * 1024;
  // Response body bytes a stream holds for its client before the handler's Write waits.
  std::size_t stream_send_buffer = 64 * 1024;
  // After a graceful shutdown (GOAWAY), streams in progress may finish for this long before
  // the connection is closed under them.
  std::chrono::steady_clock::duration shutdown_grace = std::chrono::seconds(5);
};

}  // namespace kyr::endpoint::http2
