/*
 * Finds the layers of a new connection from their first bytes: WebSocket if present, then TLS if
 * present, then multiplexed or single stream. After each step b holds a byte already taken from
 * conn, so it must be put back before a reader that needs it.
 */
#include "devserver/tunnel_transport.h"

#include "devserver/tunnel_tls_conn.h"
#include "engine/net/conn_util.h"
#include "engine/net/websocket_conn.h"

namespace kyr::devserver {
namespace {

constexpr std::byte kHeadByte{0x17};
constexpr std::byte kTlsRecord{0x16};
constexpr std::byte kYamuxVersion{0x00};

asio::awaitable<Result<std::byte>> peekByte(engine::ConnPtr& conn) {
  std::byte b{};
  auto n = co_await conn->Read({&b, 1});
  if (!n) co_return Fail(n.error());
  co_return b;
}

}  // namespace

asio::awaitable<Result<TunnelTransport>> OpenTunnelTransport(engine::ConnPtr conn,
                                                            std::shared_ptr<asio::ssl::context> tls) {
  TunnelTransport out;
  auto first = co_await peekByte(conn);
  if (!first) co_return Fail(first.error());
  std::byte b = *first;

  if (b == std::byte{'G'}) {
    auto replayed = engine::net::WithPendingBytes(conn, "G");
    std::string path(engine::net::kWebSocketPath);
    auto ws = co_await engine::net::AcceptWebSocketConn(std::move(replayed), std::move(path));
    if (!ws) co_return Fail(ws.error());
    conn = *ws;
    out.websocket = true;
    auto next = co_await peekByte(conn);
    if (!next) co_return Fail(next.error());
    b = *next;
  }

  if (b == kHeadByte || b == kTlsRecord) {
    // 0x16 belongs to the TLS record and is put back; 0x17 only stands in front of the handshake
    // and is dropped.
    if (b == kTlsRecord) conn = engine::net::WithPendingBytes(conn, std::string(1, static_cast<char>(b)));
    auto secured = co_await AcceptTls(conn, tls);
    if (!secured) co_return Fail(secured.error());
    conn = *secured;
    out.tls = true;
    auto next = co_await peekByte(conn);
    if (!next) co_return Fail(next.error());
    b = *next;
  }

  // The byte is part of the first frame whichever way this goes, so it is put back in both cases.
  out.multiplexed = b == kYamuxVersion;
  out.conn = engine::net::WithPendingBytes(conn, std::string(1, static_cast<char>(b)));
  co_return out;
}

}  // namespace kyr::devserver
