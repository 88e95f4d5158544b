// Outgoing connections of the forward proxy plug-ins, to whatever address the client names.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/result.h"
#include "engine/io/stream.h"

namespace kyr::endpoint::builtin_plugins {

inline constexpr std::chrono::seconds kForwardDialTimeout{10};

// Connects to "host:port" (an IPv6 host in brackets) within kForwardDialTimeout.
asio::awaitable<Result<engine::ConnPtr>> DialTarget(std::string address);

// Splits "host:port"; fails unless both are present and the port is a number from 1 to 65535.
struct HostPort {
  std::string host;  // without brackets
  std::uint16_t port = 0;
};
Result<HostPort> SplitTarget(std::string_view address);

}  // namespace kyr::endpoint::builtin_plugins
