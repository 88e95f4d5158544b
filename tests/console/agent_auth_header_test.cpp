/*
 * Checks the sealing of text under a prefix, the header record that is sealed that way, and the
 * time-based codes. The Encrypt and Decrypt tests share one fixed key, while the header test opens
 * its value with the key from the build settings, because ToJSON takes no key. The code tests pass
 * in the time, so the expected codes do not depend on when they run.
 */
#include "console/agent_auth_header.h"

#include <gtest/gtest.h>

#include "common/base_encoding.h"
#include "console/totp.h"
#include "kyr/build_settings.h"

namespace kyr::console {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

system_clock::time_point at(std::int64_t unix_seconds) { return system_clock::time_point(seconds(unix_seconds)); }

TEST(AgentAuthHeaderTest, EncryptIsRandomisedAndDecrypts) {
  const std::string json = R"({"agent_name":"a"})";
  auto first = Encrypt(json, kKey, kAgentAuthPrefix);
  auto second = Encrypt(json, kKey, kAgentAuthPrefix);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // The prefix is 7 characters long, so substr(7) below leaves just the Base64 part. This JSON
  // text has 18 bytes, which makes a decoded size of 12 + 18 + 16 = 46.
  ASSERT_TRUE(first->starts_with("KYR;AH;"));
  // nonce + ciphertext + tag
  EXPECT_EQ(common::Base64Decode(first->substr(7))->size(), 12 + json.size() + 16);
  EXPECT_EQ(*Decrypt(*first, kKey, kAgentAuthPrefix), json);
  EXPECT_EQ(*Decrypt(*second, kKey, kAgentAuthPrefix), json);
}

TEST(AgentAuthHeaderTest, TextsOutsideTheFramingPassThrough) {
  EXPECT_EQ(*Encrypt("", kKey, kAgentAuthPrefix), "");
  EXPECT_EQ(*Encrypt("KYR;AH;already", kKey, kAgentAuthPrefix), "KYR;AH;already");
  EXPECT_EQ(*Decrypt("plain text", kKey, kAgentAuthPrefix), "plain text");
}

TEST(AgentAuthHeaderTest, DecryptRejectsDamagedValues) {
  auto sealed = *Encrypt("secret json", kKey, kAgentAuthPrefix);
  std::string flipped = sealed;
  // Index 10 is the fourth Base64 character after the prefix. Swapping A and B keeps the text
  // valid Base64, so decoding still succeeds and the authentication check has to catch the change.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  // Five bytes cannot hold the 12-byte nonce, whereas 20 bytes can and so get as far as
  // authentication. An empty expected text means that a failure is required but its wording is
  // left open.
  const std::pair<std::string, std::string> cases[] = {
      {"KYR;AH;" + common::Base64Encode("short"), "cipherText too short"},
      {"KYR;AH;" + common::Base64Encode(std::string(20, 'x')), "cipher: message authentication failed"},
      {flipped, "cipher: message authentication failed"},
      {"KYR;AH;not base64!", ""},
  };
  for (const auto& [text, error] : cases) {
    auto got = Decrypt(text, kKey, kAgentAuthPrefix);
    ASSERT_FALSE(got) << text;
    if (!error.empty()) {
      EXPECT_EQ(got.error().Text(), error);
    }
  }
  auto wrong_key = Decrypt(sealed, "fedcba9876543210fedcba9876543210", kAgentAuthPrefix);
  ASSERT_FALSE(wrong_key);
}

TEST(AgentAuthHeaderTest, HeaderCarriesExactlyFiveKeysAndRoundTrips) {
  AgentAuthHeader header{"", "me@example.com", "tok", "123456", 1700000000};
  auto value = header.ToJSON();
  ASSERT_TRUE(value);
  auto plain = Decrypt(*value, settings::kAgentAuthHeaderKey, kAgentAuthPrefix);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, R"({"agent_name":"","email":"me@example.com","token":"tok","otp":"123456","timestamp":1700000000})");

  AgentAuthHeader back;
  ASSERT_TRUE(back.FromJSON(*value));
  EXPECT_EQ(back.Email, "me@example.com");
  EXPECT_EQ(back.Timestamp, 1700000000);
  EXPECT_FALSE(back.FromJSON("KYR;AH;" + common::Base64Encode("tiny")));
}

// RFC 6238, appendix B.
TEST(TotpTest, MatchesTheRfcVectors) {
  const std::string sha1_key = "12345678901234567890";
  const std::string sha256_key = "12345678901234567890123456789012";
  const std::string sha512_key = "1234567890123456789012345678901234567890123456789012345678901234";
  struct Case {
    std::int64_t time;
    const char *sha1, *sha256, *sha512;
  };
  // 1111111109 and 1111111111 are two seconds apart but fall in the 30-second steps 37037036 and
  // 37037037, so their codes differ. The last time does not fit in 32 bits.
  const Case cases[] = {
      {59, "94287082", "46119246", "90693936"},
      {1111111109, "07081804", "68084774", "25091201"},
      {1111111111, "14050471", "67062674", "99943326"},
      {1234567890, "89005924", "91819424", "93441116"},
      {2000000000, "69279037", "90698825", "38618901"},
      {20000000000, "65353130", "77737706", "47863826"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Totp(sha1_key, c.time, 30, 8, TotpHash::kSha1), c.sha1) << c.time;
    EXPECT_EQ(Totp(sha256_key, c.time, 30, 8, TotpHash::kSha256), c.sha256) << c.time;
    EXPECT_EQ(Totp(sha512_key, c.time, 30, 8, TotpHash::kSha512), c.sha512) << c.time;
  }
}

// With the build's settings: 25 s ahead, a new secret each day, 30 s codes of 6 digits.
TEST(OneTimeCodeTest, SecretAndCodeFollowTheShiftedClock) {
  ASSERT_EQ(settings::kOtpTimeOffsetSeconds, 25);
  ASSERT_EQ(settings::kOtpSecretStepSeconds, 86400);
  EXPECT_EQ(generateSecret(at(1700000000 - 25)), "GE4TMNZV");  // Base32 of "19675"
  // The shifted time 1700000000 is 20 seconds into its 30-second step, so the check nine seconds
  // later hits the last second of the same code.
  EXPECT_EQ(*Generate(at(1700000000 - 25)), "316548");
  // Same period, same code.
  EXPECT_EQ(*Generate(at(1700000000 - 25 + 9)), "316548");

  // The secret turns over where the shifted seconds cross a multiple of the step.
  const std::int64_t boundary = 19676LL * 86400 - 25;
  EXPECT_EQ(generateSecret(at(boundary - 1)), "GE4TMNZV");
  EXPECT_EQ(generateSecret(at(boundary)), "GE4TMNZW");
  EXPECT_EQ(*Generate(at(boundary - 1)), "557348");
  EXPECT_EQ(*Generate(at(boundary)), "465566");
}

}  // namespace
}  // namespace kyr::console
