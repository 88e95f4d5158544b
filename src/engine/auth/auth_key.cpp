/*
 * Hashes the secret and the decimal timestamp as one run of bytes, with no separator between them,
 * and spells the digest in hexadecimal.
 */
#include "engine/auth/auth_key.h"

#include <openssl/evp.h>

#include <array>

namespace kyr::engine::auth {

std::string GetAuthKey(std::string_view secret, std::int64_t timestamp) {
  std::string input(secret);
  input += std::to_string(timestamp);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // The high nibble goes first, so 0x0A becomes "0a".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace kyr::engine::auth
