/*
 * Turns partial reads into all-or-nothing ones, and puts bytes that were read too early back in
 * front of a connection.
 */
#include "engine/net/conn_util.h"

#include "engine/io/shared_conn.h"

namespace kyr::engine::net {

asio::awaitable<Result<void>> ReadFull(Stream& stream, std::span<std::byte> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = co_await stream.Read(buf.subspan(done));
    if (!n) {
      // An end before the first byte keeps the stream's own end-of-stream error, so callers can
      // tell it from a cut: 3 of 4 bytes gives "unexpected EOF".
      if (IsEndOfStream(n.error()) && done > 0) co_return Fail("unexpected EOF");
      co_return Fail(n.error());
    }
    done += *n;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> WriteAll(Stream& stream, std::string_view data) {
  auto n = co_await stream.Write(std::as_bytes(std::span(data.data(), data.size())));
  if (!n) co_return Fail(n.error());
  co_return Result<void>{};
}

ConnPtr WithPendingBytes(ConnPtr inner, std::string pending) {
  // With nothing to replay, the connection goes back unwrapped.
  if (pending.empty()) return inner;
  auto conn = std::make_shared<SharedConn>(std::move(inner));
  conn->ResetBuf(std::as_bytes(std::span(pending)));
  return conn;
}

}  // namespace kyr::engine::net
