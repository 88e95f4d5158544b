// MD4 message digest (RFC 1320). NTLM derives its password hash from it; OpenSSL 3 only offers
// MD4 through the legacy provider, which many systems do not load, so it lives here.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kyr::engine::net {

using Md4Digest = std::array<std::uint8_t, 16>;

Md4Digest Md4(std::string_view data);

}  // namespace kyr::engine::net
