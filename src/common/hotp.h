// HMAC-based one-time codes (RFC 4226), the core of every time-based code the agent checks
// or sends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kyr::common {

enum class HotpHash { kSha1, kSha256, kSha512, kMd5 };

// The code of `counter` under `key`: `digits` decimal digits with leading zeros. 31 bits have at
// most ten digits, so longer codes are the same number zero-padded.
std::string Hotp(std::string_view key, std::uint64_t counter, std::uint32_t digits, HotpHash hash);

}  // namespace kyr::common
