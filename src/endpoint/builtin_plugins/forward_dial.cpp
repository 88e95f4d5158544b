/*
 * Checks and dials the targets that proxy clients name. DialTarget passes the address on unparsed,
 * so a caller that wants to tell a malformed address from a failed dial runs SplitTarget first.
 */
#include "endpoint/builtin_plugins/forward_dial.h"

#include <charconv>

#include "engine/net/dial.h"

namespace kyr::endpoint::builtin_plugins {

asio::awaitable<Result<engine::ConnPtr>> DialTarget(std::string address) {
  std::vector<engine::net::DialOption> options{engine::net::WithTimeout(kForwardDialTimeout)};
  co_return co_await engine::net::DialContext(std::move(address), std::move(options));
}

Result<HostPort> SplitTarget(std::string_view address) {
  // The last colon starts the port: "[::1]:80" gives "[::1]" and "80". A bare "::1" gives host ":"
  // and is refused below.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail("missing port in address " + std::string(address));
  std::string_view host = address.substr(0, colon);
  std::string_view port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]:") != std::string_view::npos) {
    return Fail("invalid host in address " + std::string(address));
  }
  if (host.empty()) return Fail("missing host in address " + std::string(address));
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit, so the end check refuses "80x". An unsigned holds
  // 65536, which is refused before the cast could wrap it to 0.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535)
    return Fail("invalid port in address " + std::string(address));
  return HostPort{std::string(host), static_cast<std::uint16_t>(port)};
}

}  // namespace kyr::endpoint::builtin_plugins
