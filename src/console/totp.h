// Time-based one-time passwords (RFC 6238 over the HOTP of RFC 4226).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kyr::console {

enum class TotpHash { kSha1, kSha256, kSha512 };

// "SHA1", "SHA256", "SHA512" (any case); anything else fails.
Result<TotpHash> ParseTotpHash(std::string_view name);

// The HOTP code of `counter` under `key`: `digits` decimal digits with leading zeros.
std::string Hotp(std::string_view key, std::uint64_t counter, int digits, TotpHash hash);

// The TOTP code at `unix_seconds` with time step `period` (counter = seconds / period,
// rounded down; instants before the epoch use counter 0).
std::string Totp(std::string_view key, std::int64_t unix_seconds, std::int64_t period, int digits, TotpHash hash);

}  // namespace kyr::console
