// Heavy headers shared by every networking module; used as the precompiled header.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl.hpp>

namespace kyr {
namespace asio = boost::asio;
// Coroutine I/O reports errors as values: `auto [ec, n] = co_await op(..., kUseTuple);`
inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace kyr
