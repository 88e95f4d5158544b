// HAProxy PROXY protocol headers (text version 1 and binary version 2) that tell the local
// service who the public client is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/asio.h"
#include "common/result.h"
#include "engine/msg/message.h"

namespace kyr::engine::proxy {

enum class ProxyTransport { kTCPv4, kTCPv6 };

// Command PROXY for one TCP connection.
struct ProxyHeader {
  int version = 1;  // 1 or 2
  ProxyTransport transport = ProxyTransport::kTCPv4;
  asio::ip::address source;
  std::uint16_t source_port = 0;
  asio::ip::address destination;
  std::uint16_t destination_port = 0;
};

// The header's bytes. An IPv4 header whose addresses are not both IPv4 is written as IPv6,
// with IPv4 addresses in their mapped form, so that it never carries a truncated address.
Result<std::vector<std::byte>> FormatProxyHeader(const ProxyHeader& header);

// The header for a work connection: none (empty) when `version` is empty or the server did not
// name the public source; "v1" or "v2" otherwise. An empty destination address means
// 127.0.0.1. Fails for another version text or addresses that are not IP addresses.
Result<std::vector<std::byte>> ProxyHeaderFor(std::string_view version, const msg::StartWorkConn& start);

}  // namespace kyr::engine::proxy
