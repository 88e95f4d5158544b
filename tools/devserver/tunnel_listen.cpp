/*
 * Opens listening TCP sockets step by step, reporting failures as results instead of exceptions,
 * and supplies the pause for accept loops.
 */
#include "devserver/tunnel_listen.h"

namespace kyr::devserver {

Result<asio::ip::tcp::acceptor> ListenTcp(const asio::any_io_executor& ex, const std::string& address,
                                          unsigned short port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return Fail("listen: bad address " + address);
  asio::ip::tcp::endpoint endpoint(ip, port);
  asio::ip::tcp::acceptor acceptor(ex);
  acceptor.open(endpoint.protocol(), ec);
  // Has to be set before bind to have an effect. Each step runs only if the previous one
  // succeeded, so `ec` keeps the first error for the message below.
  if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) return acceptor;
  return Fail("listen tcp " + address + ":" + std::to_string(port) + ": " + ec.message());
}

asio::awaitable<void> BackOffAfterAcceptError() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
  co_await timer.async_wait(kUseTuple);
}

}  // namespace kyr::devserver
