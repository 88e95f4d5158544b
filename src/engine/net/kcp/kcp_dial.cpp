#include "engine/net/kcp/kcp_dial.h"

namespace kyr::engine::kcp {

namespace {
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

asio::awaitable<Result<ConnPtr>> DialKcp(std::string addr, KcpSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) co_return Fail("dial kcp " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  asio::ip::udp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, addr.substr(colon + 1), kUseTuple);
  if (rec) co_return Fail(Error("dial kcp " + addr + ": lookup " + host + ": " + rec.message(), rec));
  if (endpoints.empty()) co_return Fail("dial kcp " + addr + ": no suitable address found");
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
