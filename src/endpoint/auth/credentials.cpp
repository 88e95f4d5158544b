/*
 * Packs a user name and password into the base64 text of HTTP Basic credentials, unpacks it again,
 * and compares secrets by their SHA-256 digests.
 */
#include "endpoint/auth/credentials.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "common/base_encoding.h"

namespace kyr::endpoint::auth {

std::string SetAuth(std::string_view user, std::string_view password) {
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).append(":").append(password);
  return common::Base64Encode(plain);
}

std::optional<UserPassword> ParseAuth(std::string_view value) {
  auto plain = common::Base64Decode(value);
  if (!plain) return std::nullopt;
  // The first colon splits, so a password may hold colons: "bob:a:b" gives user "bob" and password
  // "a:b".
  auto colon = plain->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return UserPassword{plain->substr(0, colon), plain->substr(colon + 1)};
}

bool SecretEquals(std::string_view submitted, std::string_view configured) {
  // Digests have a fixed length, so the comparison time says nothing about either length.
  unsigned char a[SHA256_DIGEST_LENGTH];
  unsigned char b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(submitted.data()), submitted.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(configured.data()), configured.size(), b);
  // CRYPTO_memcmp reads all 32 bytes wherever the first difference lies; memcmp could stop early.
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

}  // namespace kyr::endpoint::auth
