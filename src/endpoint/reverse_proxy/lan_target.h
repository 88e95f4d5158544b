// Where an endpoint's requests go: the LAN service's URL split into what the proxy needs.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace kyr::endpoint::reverse_proxy {

struct LanTarget {
  std::string scheme;  // "http" or "https"
  std::string host;    // name or address, without brackets
  std::string port;    // explicit or the scheme's default
  std::string path;    // escaped, as written ("" or "/base")
  std::string query;   // without "?"
  bool tls() const { return scheme == "https"; }
};

// Parses an "http" or "https" URL with a host.
Result<LanTarget> ParseLanTarget(std::string_view url);

}  // namespace kyr::endpoint::reverse_proxy
