/*
 * Derives a one-time code by running OpenSSL's HMAC over the counter, cutting 31 bits out of the
 * result and reducing them to decimal digits. No state is kept between calls, so tracking which
 * counter comes next is up to the caller.
 */
#include "common/hotp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace kyr::common {
namespace {

const EVP_MD* digestOf(HotpHash hash) {
  switch (hash) {
    case HotpHash::kSha1: return EVP_sha1();
    case HotpHash::kSha256: return EVP_sha256();
    case HotpHash::kSha512: return EVP_sha512();
    case HotpHash::kMd5: return EVP_md5();
  }
  return EVP_sha1();
}

}  // namespace

std::string Hotp(std::string_view key, std::uint64_t counter, std::uint32_t digits, HotpHash hash) {
  std::array<unsigned char, 8> message;
  // The counter is hashed as eight big-endian bytes, filled from the last one back: 1 becomes
  // seven zero bytes and then 0x01.
  for (int i = 7; i >= 0; --i, counter >>= 8) message[static_cast<std::size_t>(i)] = static_cast<unsigned char>(counter & 0xff);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(digestOf(hash), key.data(), static_cast<int>(key.size()), message.data(), message.size(), mac, &mac_len);

  // Dynamic truncation: 31 bits taken at the offset named by the last nibble.
  unsigned offset = mac[mac_len - 1] & 0x0f;
  std::uint64_t value = (std::uint64_t(mac[offset] & 0x7f) << 24) | (std::uint64_t(mac[offset + 1]) << 16) |
                        (std::uint64_t(mac[offset + 2]) << 8) | std::uint64_t(mac[offset + 3]);
  if (digits < 10) {
    std::uint64_t modulus = 1;
    for (std::uint32_t i = 0; i < digits; ++i) modulus *= 10;
    value %= modulus;
  }
  // The remainder loses its leading zeros as a number: 1234000042 with six digits leaves 42, which
  // is padded back to "000042".
  std::string code = std::to_string(value);
  if (code.size() < digits) code.insert(0, digits - code.size(), '0');
  return code;
}

}  // namespace kyr::common
