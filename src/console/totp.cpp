/*
 * Reads hash names regardless of ASCII case and makes time-based codes by passing a counter
 * derived from Unix time to Hotp.
 */
#include "console/totp.h"

namespace kyr::console {

Result<TotpHash> ParseTotpHash(std::string_view name) {
  std::string upper;
  for (char c : name) upper += static_cast<char>((c >= 'a' && c <= 'z') ? c - 32 : c);
  if (upper == "SHA1") return TotpHash::kSha1;
  if (upper == "SHA256") return TotpHash::kSha256;
  if (upper == "SHA512") return TotpHash::kSha512;
  return Fail("unknown one-time code hash " + std::string(name));
}

std::string Totp(std::string_view key, std::int64_t unix_seconds, std::int64_t period, int digits, TotpHash hash) {
  // With a period of 30, second 59 gives counter 1. Times at or before zero use counter 0; period
  // must not be zero.
  std::uint64_t counter = unix_seconds > 0 ? static_cast<std::uint64_t>(unix_seconds / period) : 0;
  return common::Hotp(key, counter, static_cast<std::uint32_t>(digits), hash);
}

}  // namespace kyr::console
