#include "endpoint/auth/otp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>

#include "common/base_encoding.h"
#include "endpoint/auth/credentials.h"

namespace kyr::endpoint::auth {
namespace {

std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

const EVP_MD* digestOf(std::uint32_t algorithm) {
  switch (static_cast<OtpHash>(algorithm)) {
    case OtpHash::kSha1: return EVP_sha1();
    case OtpHash::kSha256: return EVP_sha256();
    case OtpHash::kSha512: return EVP_sha512();
    case OtpHash::kMd5: return EVP_md5();
  }
  return nullptr;
}

}  // namespace

Result<std::string> DecodeOtpSecret(std::string_view secret) {
  std::string text(trimBlanks(secret));
  if (text.size() % 8 != 0) text.append(8 - text.size() % 8, '=');
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return common::Base32Decode(text);
}

Result<std::string> HotpCode(std::string_view key, std::uint64_t counter, std::uint32_t digits,
                             std::uint32_t algorithm) {
  const EVP_MD* md = digestOf(algorithm);
  if (md == nullptr) return Fail("unsupported one-time code algorithm " + std::to_string(algorithm));
  unsigned char message[8];
  for (int i = 7; i >= 0; --i, counter >>= 8) message[i] = static_cast<unsigned char>(counter & 0xff);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()), message, sizeof message, mac, &mac_len) == nullptr) {
    return Fail("one-time code hash failed");
  }
  // Dynamic truncation of RFC 4226: 31 bits taken at the offset named by the last nibble.
  unsigned offset = mac[mac_len - 1] & 0x0f;
  std::uint64_t value = (std::uint64_t(mac[offset] & 0x7f) << 24) | (std::uint64_t(mac[offset + 1]) << 16) |
                        (std::uint64_t(mac[offset + 2]) << 8) | std::uint64_t(mac[offset + 3]);
  // 31 bits have at most 10 decimal digits; longer codes are the same number zero-padded.
  if (digits < 10) {
    std::uint64_t modulus = 1;
    for (std::uint32_t i = 0; i < digits; ++i) modulus *= 10;
    value %= modulus;
  }
  std::string code = std::to_string(value);
  if (code.size() < digits) code.insert(0, digits - code.size(), '0');
  return code;
}

bool CheckOtp(const OtpSettings& settings, std::string_view code, std::int64_t unix_seconds) {
  if (settings.digits == 0 || unix_seconds < 0) return false;
  auto key = DecodeOtpSecret(settings.secret);
  if (!key) return false;
  std::uint32_t period = settings.period == 0 ? 30 : settings.period;
  auto expected = HotpCode(*key, static_cast<std::uint64_t>(unix_seconds) / period, settings.digits, settings.algorithm);
  if (!expected) return false;
  return SecretEquals(trimBlanks(code), *expected);
}

}  // namespace kyr::endpoint::auth
