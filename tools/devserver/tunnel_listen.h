// Listening sockets of the tunnel server.
#pragma once

#include <string>

#include "common/asio.h"
#include "common/result.h"

namespace kyr::devserver {

// A bound, listening acceptor on `address`:`port` (0 = chosen by the system). Addresses may be
// reused at once, so a restarted server gets its old ports back.
Result<asio::ip::tcp::acceptor> ListenTcp(const asio::any_io_executor& ex, const std::string& address,
                                          unsigned short port);

// After a failed accept (out of descriptors and the like): a short pause instead of spinning.
asio::awaitable<void> BackOffAfterAcceptError();

}  // namespace kyr::devserver
