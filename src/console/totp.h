// Time-based one-time passwords (RFC 6238) as the console expects them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/hotp.h"
#include "common/result.h"

namespace kyr::console {

using TotpHash = common::HotpHash;

// "SHA1", "SHA256", "SHA512" (any case); anything else fails.
Result<TotpHash> ParseTotpHash(std::string_view name);

// The TOTP code at `unix_seconds` with time step `period` (counter = seconds / period,
// rounded down; instants before the epoch use counter 0).
std::string Totp(std::string_view key, std::int64_t unix_seconds, std::int64_t period, int digits, TotpHash hash);

}  // namespace kyr::console
