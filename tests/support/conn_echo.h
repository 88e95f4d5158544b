// Little peers that tests and benchmarks put behind a connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/io/stream.h"

namespace kyr::test {

// Sends back what it reads until either direction fails, then closes the connection.
inline asio::awaitable<void> EchoUntilEnd(engine::StreamPtr conn) {
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) break;
    auto written = co_await conn->Write(std::span(buf).first(*n));
    if (!written) break;
  }
  (void)conn->Close();
}

// The byte pattern that the Go reference peers send and expect (the top byte of a 32-bit linear
// congruential generator seeded with 12345), so a transfer is checked without a hash exchange.
inline std::vector<std::byte> PeerPattern(std::size_t n) {
  std::vector<std::byte> b(n);
  std::uint32_t x = 12345;
  for (auto& c : b) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<std::byte>(x >> 24);
  }
  return b;
}

}  // namespace kyr::test
