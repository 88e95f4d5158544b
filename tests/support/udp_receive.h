// Waiting for one datagram with a time limit, for tests of UDP exchanges.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "common/asio.h"

namespace kyr::test {

struct ReceivedDatagram {
  std::string bytes;
  asio::ip::udp::endpoint from;
};

// The next datagram on `socket`, or nothing after `limit` or on an error.
inline asio::awaitable<std::optional<ReceivedDatagram>> ReceiveWithin(asio::ip::udp::socket& socket,
                                                                      std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  std::array<char, 2048> buf;
  asio::ip::udp::endpoint from;
  asio::steady_timer timer(socket.get_executor(), limit);
  auto received = socket.async_receive_from(asio::buffer(buf), from, kUseTuple);
  auto expired = timer.async_wait(kUseTuple);
  auto either = std::move(received) || std::move(expired);
  auto first = co_await std::move(either);
  if (first.index() == 1) co_return std::nullopt;
  auto [ec, n] = std::get<0>(first);
  if (ec) co_return std::nullopt;
  co_return ReceivedDatagram{std::string(buf.data(), n), from};
}

}  // namespace kyr::test
