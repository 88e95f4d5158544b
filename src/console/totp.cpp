#include "console/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace kyr::console {

Result<TotpHash> ParseTotpHash(std::string_view name) {
  std::string upper;
  for (char c : name) upper += static_cast<char>((c >= 'a' && c <= 'z') ? c - 32 : c);
  if (upper == "SHA1") return TotpHash::kSha1;
  if (upper == "SHA256") return TotpHash::kSha256;
  if (upper == "SHA512") return TotpHash::kSha512;
  return Fail("unknown one-time code hash " + std::string(name));
}

std::string Hotp(std::string_view key, std::uint64_t counter, int digits, TotpHash hash) {
  const EVP_MD* md = hash == TotpHash::kSha1 ? EVP_sha1() : hash == TotpHash::kSha256 ? EVP_sha256() : EVP_sha512();
  std::array<unsigned char, 8> message;
  for (int i = 7; i >= 0; --i) {
    message[static_cast<std::size_t>(i)] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), message.data(), message.size(), mac, &mac_len);

  // Dynamic truncation: four bytes at the offset named by the last nibble.
  unsigned offset = mac[mac_len - 1] & 0x0f;
  std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                         (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                         (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  std::uint64_t modulus = 1;
  for (int i = 0; i < digits; ++i) modulus *= 10;
  std::string code = std::to_string(binary % modulus);
  if (code.size() < static_cast<std::size_t>(digits)) code.insert(0, static_cast<std::size_t>(digits) - code.size(), '0');
  return code;
}

std::string Totp(std::string_view key, std::int64_t unix_seconds, std::int64_t period, int digits, TotpHash hash) {
  std::uint64_t counter = unix_seconds > 0 ? static_cast<std::uint64_t>(unix_seconds / period) : 0;
  return Hotp(key, counter, digits, hash);
}

}  // namespace kyr::console
