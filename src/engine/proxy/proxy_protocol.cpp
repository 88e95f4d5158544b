/*
 * Builds the bytes that go ahead of a client's stream to announce its address. ProxyHeaderFor
 * turns the server's start message into a ProxyHeader, parsing the address texts, and
 * FormatProxyHeader writes that as a text line or a binary block. Both steps keep no state.
 * Failures come back as results, while a header that is not wanted is an empty vector.
 */
#include "engine/proxy/proxy_protocol.h"

#include <array>
#include <cstring>
#include <optional>
#include <string>

namespace kyr::engine::proxy {
namespace {

constexpr std::array<std::uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                       0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::uint8_t kV2VersionProxyCommand = 0x21;
constexpr std::uint8_t kV2TCPv4 = 0x11;
constexpr std::uint8_t kV2TCPv6 = 0x21;

asio::ip::address_v6 asV6(const asio::ip::address& a) {
  return a.is_v6() ? a.to_v6() : asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4());
}

// Unwraps an IPv4-mapped IPv6 address; nothing for a real IPv6 address.
std::optional<asio::ip::address_v4> asV4(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  return std::nullopt;
}

void append(std::vector<std::byte>& out, const void* data, std::size_t size) {
  auto p = static_cast<const std::byte*>(data);
  out.insert(out.end(), p, p + size);
}

// Writes the high byte first, as network order requires: 8080 is 0x1F90 and goes out as 1F 90. The
// length field of version 2 is also a 16-bit number and uses the same helper.
void appendPort(std::vector<std::byte>& out, std::uint16_t port) {
  std::uint8_t be[2] = {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)};
  append(out, be, 2);
}

Result<asio::ip::address> parseIP(const std::string& text) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(text, ec);
  if (ec) return Fail("invalid IP address " + text, ec);
  return address;
}

}  // namespace

Result<std::vector<std::byte>> FormatProxyHeader(const ProxyHeader& header) {
  auto src4 = asV4(header.source);
  auto dst4 = asV4(header.destination);
  bool v4 = header.transport == ProxyTransport::kTCPv4 && src4 && dst4;
  std::vector<std::byte> out;
  if (header.version == 1) {
    std::string line = "PROXY ";
    if (v4) {
      line += "TCP4 " + src4->to_string() + " " + dst4->to_string();
    } else {
      line += "TCP6 " + asV6(header.source).to_string() + " " + asV6(header.destination).to_string();
    }
    line += " " + std::to_string(header.source_port) + " " + std::to_string(header.destination_port) + "\r\n";
    append(out, line.data(), line.size());
    return out;
  }
  if (header.version != 2) return Fail("unsupported proxy protocol version " + std::to_string(header.version));
  append(out, kV2Signature.data(), kV2Signature.size());
  std::uint8_t head[2] = {kV2VersionProxyCommand, v4 ? kV2TCPv4 : kV2TCPv6};
  append(out, head, 2);
  if (v4) {
    // Counts the bytes that follow this field: two 4-byte addresses and two 2-byte ports, 4 + 4 +
    // 2 + 2 = 12. It must change together with what is appended below.
    appendPort(out, 12);
    auto s = src4->to_bytes();
    auto d = dst4->to_bytes();
    append(out, s.data(), s.size());
    append(out, d.data(), d.size());
  } else {
    // Two 16-byte addresses and two ports: 16 + 16 + 2 + 2 = 36.
    appendPort(out, 36);
    auto s = asV6(header.source).to_bytes();
    auto d = asV6(header.destination).to_bytes();
    append(out, s.data(), s.size());
    append(out, d.data(), d.size());
  }
  appendPort(out, header.source_port);
  appendPort(out, header.destination_port);
  return out;
}

Result<std::vector<std::byte>> ProxyHeaderFor(std::string_view version, const msg::StartWorkConn& start) {
  // This test comes before the version check, so an unknown version text is reported only when the
  // source address and port are present.
  if (version.empty() || start.SrcAddr.empty() || start.SrcPort == 0) return std::vector<std::byte>{};
  ProxyHeader header;
  if (version == "v1") {
    header.version = 1;
  } else if (version == "v2") {
    header.version = 2;
  } else {
    return Fail("unsupported proxy protocol version " + std::string(version));
  }
  header.transport = start.SrcAddr.find('.') != std::string::npos ? ProxyTransport::kTCPv4 : ProxyTransport::kTCPv6;
  auto source = parseIP(start.SrcAddr);
  if (!source) return Fail(source.error());
  // With an IPv6 source, this IPv4 default is written in its mapped form.
  auto destination = parseIP(start.DstAddr.empty() ? std::string("127.0.0.1") : start.DstAddr);
  if (!destination) return Fail(destination.error());
  header.source = *source;
  header.source_port = start.SrcPort;
  header.destination = *destination;
  header.destination_port = start.DstPort;
  return FormatProxyHeader(header);
}

}  // namespace kyr::engine::proxy
