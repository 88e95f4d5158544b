// The TCP listeners of the bridges: opening one on a "host:port" text and accepting with
// back-off, so that running out of descriptors slows the loop down instead of ending it.
#pragma once

#include <string>

#include "common/asio.h"
#include "common/result.h"

namespace kyr::bridge {

// Listens on `address` ("host:port"; an empty host means every interface).
Result<asio::ip::tcp::acceptor> ListenTCP(const asio::any_io_executor& ex, const std::string& address);

// "127.0.0.1:8080", "[::1]:8080"
std::string EndpointText(const asio::ip::tcp::endpoint& endpoint);

// Accepts the next connection. Errors that pass (no descriptors or memory left, a connection
// aborted before it was taken) are waited out with growing pauses; any other error is given
// back, "use of closed network connection" once the listener has been closed.
asio::awaitable<Result<asio::ip::tcp::socket>> AcceptWithBackoff(asio::ip::tcp::acceptor& acceptor);

}  // namespace kyr::bridge
