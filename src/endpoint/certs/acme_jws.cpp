/*
 * Turns an OpenSSL key into the JSON forms that ACME requests need. PublicJwk encodes the public
 * numbers, JwkThumbprint hashes that JSON, and SignJws signs a header and payload with the same
 * key. P-256 and RSA keys are accepted, and others fail before anything is signed or hashed. The
 * functions share no state and borrow the caller's key without taking ownership.
 */
#include "endpoint/certs/acme_jws.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/sha.h>

#include "common/base_encoding.h"
#include "endpoint/certs/openssl_text.h"

namespace kyr::endpoint::certs {
namespace {

// Size of a P-256 coordinate, and of each of the two numbers in a signature.
constexpr int kP256Bytes = 32;

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// The key type alone is not enough, since other curves are EC keys too; the group name tells them
// apart.
bool isP256(EVP_PKEY* key) {
  char group[64] = {};
  return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) == 1 &&
         std::string_view(group) == "prime256v1";
}

bool isRsa(EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

// A big number as URL-safe Base64 of its big-endian bytes, left-padded to `width` when given.
Result<std::string> encodedParam(EVP_PKEY* key, const char* name, int width = 0) {
  // Starting from null makes OpenSSL allocate the number, which the caller then owns; BnPtr frees
  // it.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return Fail("jws: cannot read key: " + OpenSslReason());
  BnPtr bn(raw, BN_free);
  // With no width the number takes its minimal length: the RSA exponent 65537 becomes the bytes 01
  // 00 01, "AQAB". Coordinates pass 32, so one that begins with a zero byte keeps it.
  std::string bytes(static_cast<std::size_t>(width > 0 ? width : BN_num_bytes(bn.get())), '\0');
  BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  return Base64Url(bytes);
}

// ECDSA gives a DER sequence of r and s; JWS wants both as fixed-width big-endian numbers.
Result<std::string> rawEcdsaSignature(const std::string& der) {
  // d2i_ECDSA_SIG advances the pointer it is given, hence a separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())),
                                                          ECDSA_SIG_free);
  if (!sig) return Fail("jws: bad signature: " + OpenSslReason());
  // Always 64 bytes, r in the first 32 and s in the last 32. DER drops leading zeros and may add a
  // sign byte, so its length varies and it cannot be cut up directly.
  std::string out(2 * kP256Bytes, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), bytes, kP256Bytes);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), bytes + kP256Bytes, kP256Bytes);
  return out;
}

}  // namespace

std::string Base64Url(std::string_view data) {
  return common::Base64Encode(data, common::Base64Alphabet::kUrlSafe, false);
}

Result<KeyPtr> NewEcKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail("generate key: " + OpenSslReason());
  return key;
}

Result<nlohmann::json> PublicJwk(EVP_PKEY* key) {
  // Members in lexicographic order with nothing else: the form the thumbprint hashes.
  if (isP256(key)) {
    auto x = encodedParam(key, OSSL_PKEY_PARAM_EC_PUB_X, kP256Bytes);
    auto y = encodedParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, kP256Bytes);
    if (!x) return Fail(x.error());
    if (!y) return Fail(y.error());
    return nlohmann::json{{"crv", "P-256"}, {"kty", "EC"}, {"x", *x}, {"y", *y}};
  }
  if (isRsa(key)) {
    auto e = encodedParam(key, OSSL_PKEY_PARAM_RSA_E);
    auto n = encodedParam(key, OSSL_PKEY_PARAM_RSA_N);
    if (!e) return Fail(e.error());
    if (!n) return Fail(n.error());
    return nlohmann::json{{"e", *e}, {"kty", "RSA"}, {"n", *n}};
  }
  return Fail("jws: unsupported account key type");
}

Result<std::string> JwkThumbprint(EVP_PKEY* key) {
  auto jwk = PublicJwk(key);
  if (!jwk) return Fail(jwk.error());
  // nlohmann::json keeps object members sorted and dumps without blanks.
  std::string canonical = jwk->dump();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), digest);
  return Base64Url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<std::string> SignJws(EVP_PKEY* key, nlohmann::json header, std::string_view payload) {
  const bool ec = isP256(key);
  if (!ec && !isRsa(key)) return Fail("jws: unsupported account key type");
  // Set before the header is encoded, because the signature must cover the algorithm. `header` is
  // a copy, so the caller's object stays unchanged.
  header["alg"] = ec ? "ES256" : "RS256";
  const std::string protected64 = Base64Url(header.dump());
  const std::string payload64 = Base64Url(payload);
  // What gets signed is the encoded text, not the raw JSON. An empty payload leaves the dot at the
  // end: "<header>.".
  const std::string input = protected64 + "." + payload64;

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t size = 0;
  // Called without an output buffer, EVP_DigestSign reports only the largest size the signature
  // can have. For RSA the default padding is PKCS #1 v1.5, as RS256 requires.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return Fail("jws: cannot sign: " + OpenSslReason());
  }
  std::string signature(size, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return Fail("jws: cannot sign: " + OpenSslReason());
  }
  // The second call stored the real length in `size`; a DER signature is often shorter than the
  // maximum, for example 70 bytes of 72.
  signature.resize(size);
  // RS256 uses OpenSSL's bytes as they are; ES256 needs the fixed-width form.
  if (ec) {
    auto raw = rawEcdsaSignature(signature);
    if (!raw) return Fail(raw.error());
    signature = std::move(*raw);
  }
  // Sends the same encoded strings that were signed; encoding the header anew could yield other
  // bytes and break verification.
  return nlohmann::json{{"protected", protected64}, {"payload", payload64}, {"signature", Base64Url(signature)}}.dump();
}

}  // namespace kyr::endpoint::certs
