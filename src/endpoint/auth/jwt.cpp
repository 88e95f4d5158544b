/*
 * Signs and verifies compact tokens made of three dot-separated segments. Both directions run the
 * keyed hash over the first two segments as they stand in the token, so the check never depends on
 * how JSON is serialized. Verification keeps a fixed order: segment count, header and algorithm,
 * signature, then claims. Claims therefore reach the caller only after the signature has matched.
 */
#include "endpoint/auth/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

#include "common/base_encoding.h"

namespace kyr::endpoint::auth {
namespace {

using common::Base64Alphabet;

std::string segment(std::string_view data) { return common::Base64Encode(data, Base64Alphabet::kUrlSafe, false); }

// Gives the raw digest bytes, not text: 32, 48 or 64 of them for SHA-256, SHA-384 and SHA-512.
Result<std::string> mac(const EVP_MD* md, std::string_view secret, std::string_view signing_input) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(signing_input.data()),
           signing_input.size(), out, &len) == nullptr) {
    return Fail("token signing failed");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

Result<nlohmann::json> parseSegment(std::string_view text, const char* what) {
  auto raw = common::Base64Decode(text, Base64Alphabet::kUrlSafe, false);
  if (!raw) return Fail(std::string("malformed token ") + what);
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // turns into an error.
  auto json = nlohmann::json::parse(*raw, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return Fail(std::string("malformed token ") + what);
  return json;
}

}  // namespace

Result<std::string> SignHs256(const nlohmann::json& claims, std::string_view secret) {
  nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  std::string input = segment(header.dump()) + "." + segment(claims.dump());
  auto signature = mac(EVP_sha256(), secret, input);
  if (!signature) return std::unexpected(signature.error());
  return input + "." + segment(*signature);
}

Result<nlohmann::json> VerifyHmacJwt(std::string_view token, std::string_view secret) {
  auto dot1 = token.find('.');
  // A missing first dot carries over into `dot2`, so one test below rejects "a", "a.b" and
  // "a.b.c.d" alike.
  auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Fail("token contains an invalid number of segments");
  }
  auto header = parseSegment(token.substr(0, dot1), "header");
  if (!header) return std::unexpected(header.error());
  auto alg = header->find("alg");
  // A missing "alg" becomes "<nil>" and a non-string one its JSON text; neither matches a method,
  // and the error can still show it.
  std::string alg_text = alg == header->end() ? "<nil>" : alg->is_string() ? alg->get<std::string>() : alg->dump();
  const EVP_MD* md = alg_text == "HS256" ? EVP_sha256() : alg_text == "HS384" ? EVP_sha384()
                   : alg_text == "HS512" ? EVP_sha512() : nullptr;
  if (md == nullptr) return Fail("unexpected signing method: " + alg_text);
  auto signature = common::Base64Decode(token.substr(dot2 + 1), Base64Alphabet::kUrlSafe, false);
  if (!signature) return Fail("malformed token signature");
  auto expected = mac(md, secret, token.substr(0, dot2));
  if (!expected) return std::unexpected(expected.error());
  // The sizes are compared first because CRYPTO_memcmp reads the full expected length from both
  // buffers.
  if (signature->size() != expected->size() || CRYPTO_memcmp(signature->data(), expected->data(), expected->size()) != 0) {
    return Fail("signature is invalid");
  }
  return parseSegment(token.substr(dot1 + 1, dot2 - dot1 - 1), "claims");
}

}  // namespace kyr::endpoint::auth
