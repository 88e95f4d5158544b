// Helpers for the scripted peers of the dialling tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/io/stream.h"
#include "engine/net/conn_util.h"

namespace kyr::engine::net::test {

// Reads until `delimiter` has arrived and gives everything up to and including it; reads one
// byte at a time so nothing after it is taken.
inline asio::awaitable<std::string> ReadUntil(Conn& conn, std::string_view delimiter) {
  std::string out;
  std::byte b;
  while (!out.ends_with(delimiter)) {
    auto n = co_await conn.Read(std::span(&b, 1));
    if (!n) {
      ADD_FAILURE() << "peer read failed after " << out.size() << " bytes: " << n.error().Text();
      co_return out;
    }
    out.push_back(static_cast<char>(b));
  }
  co_return out;
}

inline asio::awaitable<std::string> ReadExactly(Conn& conn, std::size_t size) {
  std::string out(size, '\0');
  auto r = co_await ReadFull(conn, std::as_writable_bytes(std::span(out)));
  if (!r) ADD_FAILURE() << "peer read of " << size << " bytes failed: " << r.error().Text();
  co_return out;
}

inline asio::awaitable<void> Send(Conn& conn, std::string data) {
  auto r = co_await WriteAll(conn, data);
  if (!r) ADD_FAILURE() << "peer write failed: " << r.error().Text();
}

}  // namespace kyr::engine::net::test
