/*
 * Checks token signing and verification, then the encoding and comparison of credentials. Bad
 * tokens are put together by hand from encoded segments, or cut from a good token, so that each
 * differs from a valid one in a known way. The expected error texts also fix the order of the
 * checks: the segment count and the header are judged before the signature.
 */
#include "endpoint/auth/jwt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/base_encoding.h"
#include "endpoint/auth/credentials.h"

namespace kyr::endpoint::auth {
namespace {

using common::Base64Alphabet;

// Encodes one token segment the way JWT wants it: URL-safe and without padding.
std::string seg(std::string_view s) { return common::Base64Encode(s, Base64Alphabet::kUrlSafe, false); }

TEST(Jwt, SignsTheFixedHeaderAndVerifiesUnderTheSameSecretOnly) {
  auto token = SignHs256({{"authorized", true}, {"validity", 1700000000}}, "s3cret");
  ASSERT_TRUE(token.has_value());
  // Compares encoded text, so the field order and spacing of the header count as well as its
  // content.
  EXPECT_TRUE(token->starts_with(seg(R"({"alg":"HS256","typ":"JWT"})") + "."));
  auto claims = VerifyHmacJwt(*token, "s3cret");
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ((*claims)["validity"], 1700000000);
  EXPECT_FALSE(VerifyHmacJwt(*token, "other").has_value());
}

TEST(Jwt, RejectsForgedAndMalformedTokens) {
  auto token = *SignHs256({{"authorized", true}, {"validity", 1}}, "k");
  auto dot = token.find('.');
  auto dot2 = token.rfind('.');
  // Keeps the header and the old signature, including the dot before it, and swaps only the
  // claims, so nothing but the signature can give the change away.
  std::string tampered = token.substr(0, dot + 1) + seg(R"({"authorized":true,"validity":99999999999})") + token.substr(dot2);
  // "alg none" and "RS256" must be refused for their method, before any signature is looked at. A
  // changed header would also break the signature, yet the header error is the one expected.
  struct Case {
    const char* name;
    std::string token;
    std::string error;
  } cases[] = {
      {"tampered claims", tampered, "signature is invalid"},
      {"alg none", seg(R"({"alg":"none","typ":"JWT"})") + "." + seg(R"({"authorized":true})") + ".", "unexpected signing method: none"},
      {"RS256", seg(R"({"alg":"RS256"})") + "." + seg("{}") + "." + seg("sig"), "unexpected signing method: RS256"},
      {"two segments", "a.b", "token contains an invalid number of segments"},
      {"four segments", token + ".x", "token contains an invalid number of segments"},
      {"header not base64", "!!." + token.substr(dot + 1), "malformed token header"},
      {"header not json", seg("nope") + token.substr(dot), "malformed token header"},
  };
  for (const auto& c : cases) {
    auto result = VerifyHmacJwt(c.token, "k");
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().Text(), c.error) << c.name;
  }
}

TEST(Jwt, AcceptsTheOtherHmacMethods) {
  // A token of another HMAC method under the right key is as good as one we signed.
  std::string input = seg(R"({"alg":"HS512","typ":"JWT"})") + "." + seg(R"({"authorized":true})");
  // SHA-512 gives 64 bytes, which fills `mac` exactly. The signed text is both encoded segments
  // with the dot between them.
  unsigned char mac[64];
  unsigned int len = 0;
  HMAC(EVP_sha512(), "k", 1, reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  std::string token = input + "." + seg(std::string_view(reinterpret_cast<char*>(mac), len));
  EXPECT_TRUE(VerifyHmacJwt(token, "k").has_value());
}

// The encoded text is "ann:p:w". Since the split is at the first colon, a password may hold colons
// but a user name could not survive the round trip.
TEST(Credentials, ParseAndSetAuth) {
  EXPECT_EQ(SetAuth("ann", "p:w"), "YW5uOnA6dw==");
  auto parsed = ParseAuth("YW5uOnA6dw==");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->user, "ann");
  EXPECT_EQ(parsed->password, "p:w");  // split at the first colon only
  EXPECT_FALSE(ParseAuth("YW5u").has_value());        // "ann": no colon
  EXPECT_FALSE(ParseAuth("not base64!").has_value());
  EXPECT_TRUE(SecretEquals("abc", "abc"));
  // A matching prefix is not enough, and an empty value equals no other secret.
  EXPECT_FALSE(SecretEquals("abc", "abcd"));
  EXPECT_FALSE(SecretEquals("", "x"));
}

}  // namespace
}  // namespace kyr::endpoint::auth
