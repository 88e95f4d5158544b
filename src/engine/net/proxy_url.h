// Reading a proxy setting such as "http://user:pass@proxy.example:3128".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "engine/net/dial_types.h"

namespace kyr::engine::net {

struct ProxyURL {
  std::string type;     // the URL's scheme
  std::string address;  // the URL's host and port
  std::optional<ProxyAuth> auth;  // present when the URL has user information
};

// An empty text gives an empty type and address: no proxy.
Result<ProxyURL> ParseProxyURL(std::string_view text);

}  // namespace kyr::engine::net
