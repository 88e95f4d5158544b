/*
 * Opens TCP listeners from address texts and takes connections from them. ListenTCP splits,
 * resolves, binds and listens, putting one "listen tcp" prefix on the error of each failing step.
 * AcceptWithBackoff hands out one socket per call and retries the errors that passes names.
 */
#include "bridge/listener.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>

#include "engine/io/errors.h"

namespace kyr::bridge {
namespace {

using asio::ip::tcp;

// no_descriptors is the limit of this process; the errc value is the system-wide one.
bool passes(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

std::string EndpointText(const tcp::endpoint& endpoint) {
  std::string host = endpoint.address().to_string();
  // Without brackets the port could not be told from the last group of an IPv6 address.
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

Result<tcp::acceptor> ListenTCP(const asio::any_io_executor& ex, const std::string& address) {
  auto fail = [&](const std::string& why, boost::system::error_code ec = {}) {
    return Fail(Error("listen tcp " + address + ": " + why, ec));
  };
  // The last colon, so "[::1]:80" splits into "[::1]" and "80".
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return fail("address " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  auto flags = tcp::resolver::passive | tcp::resolver::numeric_service;
  // Blocks while resolving. Only numeric ports are taken, and only the first result is used below.
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port, flags, ec);
  if (ec || results.empty()) return fail("lookup " + host + ": " + ec.message(), ec);

  tcp::endpoint endpoint = results.begin()->endpoint();
  tcp::acceptor acceptor(ex);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket: " + ec.message(), ec);
  // Has to precede bind to take effect.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec) return fail("bind: " + ec.message(), ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: " + ec.message(), ec);
  // A program started later (an update, a helper) must not keep the port open after we close it.
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  return acceptor;
}

asio::awaitable<Result<tcp::socket>> AcceptWithBackoff(tcp::acceptor& acceptor) {
  std::chrono::milliseconds pause{0};
  for (;;) {
    boost::system::error_code lec;
    // Read before the wait, since a listener closed meanwhile can no longer tell its address.
    auto local = acceptor.local_endpoint(lec);
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (!ec) co_return std::move(socket);
    std::string where = "accept tcp " + (lec ? std::string("?") : EndpointText(local)) + ": ";
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !acceptor.is_open()) {
      co_return Fail(engine::ClosedConnError().Wrap(where));
    }
    if (!passes(ec)) co_return Fail(Error(where + ec.message(), ec));
    // Pauses run 5, 10, 20 and so on to 640, then stay at 1000 ms; each call starts afresh at 5.
    pause = std::min(std::max(pause * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
    // Closing the acceptor does not wake this timer; the next accept notices it.
    asio::steady_timer timer(acceptor.get_executor(), pause);
    (void)co_await timer.async_wait(kUseTuple);
  }
}

}  // namespace kyr::bridge
