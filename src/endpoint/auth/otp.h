// Time-based one-time codes (RFC 6238 over the HOTP of RFC 4226) as the login page checks
// them: any of four hashes, any code length, one time step only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kyr::endpoint::auth {

// The numbering of the "algorithm" setting.
enum class OtpHash : std::uint32_t { kSha1 = 0, kSha256 = 1, kSha512 = 2, kMd5 = 3 };

struct OtpSettings {
  bool enabled = false;
  std::uint32_t algorithm = 0;
  std::uint32_t digits = 0;
  // Seconds per time step; 0 means 30.
  std::uint32_t period = 0;
  // The shared key in base-32, as users paste it (blanks around, lower case, no padding).
  std::string secret;
};

// Decodes a pasted base-32 key: blanks trimmed, padded with "=", upper-cased.
Result<std::string> DecodeOtpSecret(std::string_view secret);

// The HOTP code of `counter`: `digits` decimal digits with leading zeros. Fails for a hash
// number outside the enumeration.
Result<std::string> HotpCode(std::string_view key, std::uint64_t counter, std::uint32_t digits,
                             std::uint32_t algorithm);

// True when `code` (blanks trimmed) is the code of the time step holding `unix_seconds`. An
// undecodable secret, an unknown hash or zero digits admit no code.
bool CheckOtp(const OtpSettings& settings, std::string_view code, std::int64_t unix_seconds);

}  // namespace kyr::endpoint::auth
