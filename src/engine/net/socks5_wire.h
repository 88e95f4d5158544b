// The numbers of the SOCKS5 handshake (RFC 1928, RFC 1929), shared by the client that dials
// through a SOCKS5 proxy and the server of the socks5 plug-in.
#pragma once

#include <cstdint>

namespace kyr::engine::net::socks5_wire {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kMethodNone = 0x00;
constexpr std::uint8_t kMethodUserPass = 0x02;
constexpr std::uint8_t kNoAcceptableMethods = 0xff;
constexpr std::uint8_t kUserPassVersion = 1;
constexpr std::uint8_t kCmdConnect = 1;
constexpr std::uint8_t kAtypIPv4 = 1;
constexpr std::uint8_t kAtypDomain = 3;
constexpr std::uint8_t kAtypIPv6 = 4;

}  // namespace kyr::engine::net::socks5_wire
