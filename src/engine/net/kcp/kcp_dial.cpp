/*
 * Opens KCP sessions, either by resolving and connecting to an address or over a UDP socket the
 * caller already has. Both ways hand the socket to KcpConn::OverSocket and give the result as a
 * ConnPtr; a failed dial carries the address in its error text.
 */
#include "engine/net/kcp/kcp_dial.h"

#include "engine/net/host_port.h"

namespace kyr::engine::kcp {

namespace {
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

asio::awaitable<Result<ConnPtr>> DialKcp(std::string addr, KcpSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  auto hp = net::SplitHostPort(addr);
  if (!hp) co_return Fail("dial kcp " + addr + ": missing port in address");
  asio::ip::udp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(hp->host, hp->port, kUseTuple);
  if (rec) co_return Fail(Error("dial kcp " + addr + ": lookup " + hp->host + ": " + rec.message(), rec));
  if (endpoints.empty()) co_return Fail("dial kcp " + addr + ": no suitable address found");
  // The first resolved endpoint is the only one tried. Connecting a UDP socket exchanges no
  // packets, so success here does not show that a server is listening.
  const UdpEndpoint remote = endpoints.begin()->endpoint();
  asio::ip::udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(remote.protocol(), ec);
  if (!ec) socket.connect(remote, ec);
  if (ec) co_return Fail(Error("dial kcp " + addr + ": " + ec.message(), ec));
  auto conn = KcpConn::OverSocket(std::move(socket), true, remote, settings);
  if (!conn) co_return Fail(conn.error().Wrap("dial kcp " + addr + ": "));
  co_return ConnPtr(std::move(*conn));
}

Result<ConnPtr> NewKCPConnFromUDP(asio::ip::udp::socket socket, bool connected, const UdpEndpoint& remote) {
  auto conn = KcpConn::OverSocket(std::move(socket), connected, remote, KcpSettings::OverPunchedSocket());
  if (!conn) return Fail(conn.error());
  return ConnPtr(std::move(*conn));
}

}  // namespace kyr::engine::kcp
