/*
 * Checks a submitted code by turning the time into a step counter, computing that counter's code
 * with the decoded key and comparing the two as secrets. A failure at any step counts as a
 * mismatch, so the caller gets no reason.
 */
#include "endpoint/auth/otp.h"

#include <algorithm>
#include <cctype>

#include "common/base_encoding.h"
#include "common/hotp.h"
#include "endpoint/auth/credentials.h"

namespace kyr::endpoint::auth {
namespace {

std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string> DecodeOtpSecret(std::string_view secret) {
  std::string text(trimBlanks(secret));
  // Base-32 comes in groups of eight: 20 characters get four "=", while 16 get none.
  if (text.size() % 8 != 0) text.append(8 - text.size() % 8, '=');
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return common::Base32Decode(text);
}

Result<std::string> HotpCode(std::string_view key, std::uint64_t counter, std::uint32_t digits,
                             std::uint32_t algorithm) {
  // This bound also guards the index into `kHashes`, whose order must follow the OtpHash numbers.
  if (algorithm > static_cast<std::uint32_t>(OtpHash::kMd5)) {
    return Fail("unsupported one-time code algorithm " + std::to_string(algorithm));
  }
  static constexpr common::HotpHash kHashes[] = {common::HotpHash::kSha1, common::HotpHash::kSha256,
                                                 common::HotpHash::kSha512, common::HotpHash::kMd5};
  return common::Hotp(key, counter, digits, kHashes[algorithm]);
}

bool CheckOtp(const OtpSettings& settings, std::string_view code, std::int64_t unix_seconds) {
  // A negative time would become a huge counter in the unsigned cast below.
  if (settings.digits == 0 || unix_seconds < 0) return false;
  auto key = DecodeOtpSecret(settings.secret);
  if (!key) return false;
  std::uint32_t period = settings.period == 0 ? 30 : settings.period;
  // With a period of 30, second 59 gives counter 1 and second 60 gives counter 2.
  auto expected = HotpCode(*key, static_cast<std::uint64_t>(unix_seconds) / period, settings.digits, settings.algorithm);
  if (!expected) return false;
  return SecretEquals(trimBlanks(code), *expected);
}

}  // namespace kyr::endpoint::auth
