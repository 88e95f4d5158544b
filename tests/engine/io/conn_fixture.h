// Connected pairs of every connection kind the io tests run their common checks on.
#pragma once

#include <string>
#include <utility>

#include "engine/io/reader_writer.h"
#include "engine/io/tcp_conn.h"
#include "support/run_coroutine.h"
#include "support/stream_pair.h"

namespace kyr::engine::test {

inline std::pair<ConnPtr, ConnPtr> MakeTcpPair(asio::io_context& ioc) {
  using asio::ip::tcp;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ioc);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  return {TcpConn::Make(std::move(client)), TcpConn::Make(std::move(server))};
}

inline std::pair<ConnPtr, ConnPtr> MakePair(asio::io_context& ioc, const std::string& kind) {
  if (kind == "tcp") return MakeTcpPair(ioc);
  return kyr::test::MakeStreamPair(ioc.get_executor(), {.capacity = 4096});
}

inline std::span<const std::byte> Bytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// Reads until the end of the stream (or an error) and gives what came.
inline asio::awaitable<std::string> ReadAll(Stream& s) {
  std::string out;
  std::array<std::byte, 8192> buf;
  for (;;) {
    auto n = co_await s.Read(buf);
    if (!n) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

}  // namespace kyr::engine::test
