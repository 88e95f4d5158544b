// Splitting "host:port" addresses, as dialling and the server's address reports write them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kyr::engine::net {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits at the last colon and drops the square brackets around an IPv6 host; nothing when
// there is no colon.
inline std::optional<HostPort> SplitHostPort(std::string_view addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

}  // namespace kyr::engine::net
