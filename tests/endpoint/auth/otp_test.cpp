/*
 * Checks one-time codes at two levels. HotpCode is compared with a table of known codes, each
 * reached by dividing a Unix time into a counter. CheckOtp is then given whole settings, a typed
 * code and a time, so secret decoding, trimming and step choice are tested together. Time is
 * passed in as a number, so no test waits or depends on the clock.
 */
#include "endpoint/auth/otp.h"

#include <gtest/gtest.h>

#include "common/base_encoding.h"

namespace kyr::endpoint::auth {
namespace {

struct HotpCase {
  const char* name;
  // The case names give the numbering: 0 is SHA-1, 1 SHA-256, 2 SHA-512 and 3 MD5.
  std::uint32_t algorithm;
  std::string key;
  // 64 bits wide because the table goes up to 20000000000, which does not fit in 32.
  std::int64_t unix_seconds;
  std::string code;
};

// RFC 6238 appendix B (8 digits, 30 s steps); the MD5 codes are computed the same way.
const std::string kKey20 = "12345678901234567890";
const std::string kKey32 = "12345678901234567890123456789012";
const std::string kKey64 = "1234567890123456789012345678901234567890123456789012345678901234";

class HotpVectors : public ::testing::TestWithParam<HotpCase> {};

TEST_P(HotpVectors, MatchesPublishedCodes) {
  const auto& c = GetParam();
  // Integer division gives the step number: 59 / 30 is 1 and 1111111109 / 30 is 37037036.
  auto code = HotpCode(c.key, static_cast<std::uint64_t>(c.unix_seconds) / 30, 8, c.algorithm);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, c.code);
}

// The lambda turns each case name into a test name, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rfc6238, HotpVectors,
    ::testing::Values(HotpCase{"Sha1At59", 0, kKey20, 59, "94287082"},
                      HotpCase{"Sha1At1111111109", 0, kKey20, 1111111109, "07081804"},
                      HotpCase{"Sha256At59", 1, kKey32, 59, "46119246"},
                      HotpCase{"Sha512At59", 2, kKey64, 59, "90693936"},
                      HotpCase{"Sha512At20000000000", 2, kKey64, 20000000000, "47863826"},
                      HotpCase{"Md5At59", 3, kKey20, 59, "78532013"},
                      HotpCase{"Md5At1111111109", 3, kKey20, 1111111109, "13672061"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Otp, UnknownAlgorithmAndShortCodes) {
  EXPECT_FALSE(HotpCode(kKey20, 1, 6, 4).has_value());
  // Six digits are the last six of the eight-digit code; leading zeros are kept.
  EXPECT_EQ(*HotpCode(kKey20, 1111111109 / 30, 6, 0), "081804");
}

TEST(Otp, CheckAcceptsOnlyTheCurrentStepOfAPastedSecret) {
  // Users paste keys in lower case, with blanks and without padding.
  std::string pasted = "  " + common::Base32Encode(kKey20, false) + " ";
  for (auto& c : pasted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A period of 0 acts as 30 s here: 45 and 59 both fall in step 1, while 60 starts step 2.
  OtpSettings settings{.enabled = true, .algorithm = 0, .digits = 8, .period = 0, .secret = pasted};
  EXPECT_TRUE(CheckOtp(settings, "94287082", 59));
  EXPECT_TRUE(CheckOtp(settings, " 94287082 ", 45));  // same 30 s step, blanks trimmed
  EXPECT_FALSE(CheckOtp(settings, "94287082", 60));   // next step: no tolerance
  EXPECT_FALSE(CheckOtp(settings, "9428708", 59));

  // With 120 s steps, 119 is still in step 0; with 30 s steps it would be in step 3.
  OtpSettings long_period = settings;
  long_period.period = 120;
  EXPECT_EQ(*HotpCode(kKey20, 0, 8, 0), *HotpCode(kKey20, 119 / 120, 8, 0));
  EXPECT_TRUE(CheckOtp(long_period, *HotpCode(kKey20, 0, 8, 0), 119));

  OtpSettings bad = settings;
  bad.secret = "not base32 at all!";
  EXPECT_FALSE(DecodeOtpSecret(bad.secret).has_value());
  EXPECT_FALSE(CheckOtp(bad, "94287082", 59));
  // With no digits an empty code must still be refused, or it would match an empty expected one.
  OtpSettings no_digits = settings;
  no_digits.digits = 0;
  EXPECT_FALSE(CheckOtp(no_digits, "", 59));
  OtpSettings unknown = settings;
  unknown.algorithm = 7;
  EXPECT_FALSE(CheckOtp(unknown, "94287082", 59));
}

}  // namespace
}  // namespace kyr::endpoint::auth
