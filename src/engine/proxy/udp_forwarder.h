// Relays datagrams between a work connection's UDP messages and the local UDP service: one
// local socket per public sender, so the service's answers find their way back.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/asio.h"
#include "engine/msg/message.h"

namespace kyr::engine::proxy {

using UdpPacketChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, msg::UDPPacket)>;
using MessageChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, msg::Message)>;

inline constexpr std::chrono::seconds kUdpSocketIdleTimeout{30};

// Sends each packet from `read_ch` to `dst_addr` from the socket of its public sender and
// queues the answers on `send_ch` (dropped when the queue is full). Ends when `read_ch` is
// closed, closing every socket it opened; a socket idle for `idle_timeout` is closed earlier.
asio::awaitable<void> Forwarder(asio::ip::udp::endpoint dst_addr, std::shared_ptr<UdpPacketChannel> read_ch,
                                std::shared_ptr<MessageChannel> send_ch, std::size_t buf_size,
                                std::chrono::nanoseconds idle_timeout = kUdpSocketIdleTimeout);

// "ip:port", with the IP in square brackets when it is IPv6 (and its zone after a "%").
std::string UdpAddrString(const msg::UdpAddr& addr);

}  // namespace kyr::engine::proxy
