// Provider settings as the console sends them, typed loosely, decoded into the middleware
// configurations.
#include <gtest/gtest.h>

#include "endpoint/router/provider_auth.h"

namespace kyr::endpoint::router {
namespace {

// One decoding case. The name becomes part of the test's name, so it may hold only letters, digits
// and underscores. The wanted configuration is compared only when no error text is set.
struct PageCase {
  std::string name;
  std::string config;
  auth::AuthPageConfig want;
  std::string error;  // when set, decoding fails with this text
};

class AuthPageConfigTest : public ::testing::TestWithParam<PageCase> {};

TEST_P(AuthPageConfigTest, Decodes) {
  const auto& c = GetParam();
  // The parse throws on malformed JSON, so the failing cases hold valid JSON whose values have the
  // wrong type or range.
  auto got = AuthPageConfigOf(nlohmann::json::parse(c.config));
  if (!c.error.empty()) {
    // This must stop the test, because the next line reads the error, which exists only if
    // decoding failed.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->username, c.want.username);
  EXPECT_EQ(got->password, c.want.password);
  EXPECT_EQ(got->cookie.domain, c.want.cookie.domain);
  EXPECT_EQ(got->cookie.secret, c.want.cookie.secret);
  // The validity stays text at this stage: the number 90 arrives as "90" and no duration is worked
  // out.
  EXPECT_EQ(got->cookie.validity, c.want.cookie.validity);
  EXPECT_EQ(got->otp.enabled, c.want.otp.enabled);
  EXPECT_EQ(got->otp.algorithm, c.want.otp.algorithm);
  EXPECT_EQ(got->otp.digits, c.want.otp.digits);
  EXPECT_EQ(got->otp.period, c.want.otp.period);
  EXPECT_EQ(got->otp.secret, c.want.otp.secret);
}

// The cases fix the loose conversions. Keys match in any letter case; numbers turn into text and
// true into "1"; "0x2" is read as 2 and 60.0 as 60; null and empty text give the zero value; 1 and
// "true" both set a flag. Refused are words that are no number or flag, negative numbers, and
// 4294967296, which is 2^32 and so one more than 32 unsigned bits hold. Lists for text and text
// for records fail too. Messages name the field by its dotted path, or "(root)" for the whole
// value.
INSTANTIATE_TEST_SUITE_P(
    Cases, AuthPageConfigTest,
    ::testing::ValuesIn(std::vector<PageCase>{
        {"Typed",
         R"({"username": "ann", "password": "pw", "cookie": {"domain": "example.com", "secret": "k", "validity": "1h"},
             "otp": {"enabled": true, "algorithm": 1, "digits": 6, "period": 30, "secret": "JBSWY3DP"}})",
         {"ann", "pw", {"example.com", "k", "1h"}, {true, 1, 6, 30, "JBSWY3DP"}}, ""},
        {"LooseTypesAndKeyCase",
         R"({"USERNAME": 1234, "Password": true, "cookie": {"validity": 90},
             "otp": {"enabled": "true", "algorithm": "0x2", "digits": "8", "period": 60.0, "secret": null}})",
         {"1234", "1", {"", "", "90"}, {true, 2, 8, 60, ""}}, ""},
        {"NumbersAsFlags", R"({"otp": {"enabled": 1, "digits": false}})", {"", "", {}, {true, 0, 0, 0, ""}}, ""},
        {"EmptyTextsAreZero", R"({"otp": {"enabled": "", "digits": ""}})", {}, ""},
        {"Empty", "null", {}, ""},
        {"BadNumber", R"({"otp": {"digits": "six"}})", {}, "cannot parse 'otp.digits' as an unsigned number: \"six\""},
        {"NegativeNumber", R"({"otp": {"period": -30}})", {}, "cannot parse 'otp.period' as an unsigned number: \"-30\""},
        {"NumberTooLarge", R"({"otp": {"digits": 4294967296}})", {},
         "cannot parse 'otp.digits' as an unsigned number: \"4294967296\""},
        {"BadFlag", R"({"otp": {"enabled": "maybe"}})", {}, "cannot parse 'otp.enabled' as a boolean: \"maybe\""},
        {"ListForText", R"({"username": ["ann"]})", {},
         "'username' expected type 'string', got unconvertible type 'array', value: '[\"ann\"]'"},
        {"TextForRecord", R"({"cookie": "k"})", {},
         "'cookie' expected type 'map', got unconvertible type 'string', value: '\"k\"'"},
        {"NotAMap", R"("ann")", {}, "'(root)' expected type 'map', got unconvertible type 'string', value: '\"ann\"'"},
    }),
    [](const auto& info) { return info.param.name; });

// The second provider type follows the same loose rules: all three keys are found although two of
// them are written in unusual letter case.
TEST(AuthTokenConfigTest, DecodesLooseTypes) {
  auto got = AuthTokenConfigOf(nlohmann::json::parse(R"({"AUTHTOKEN": 42, "keyQueryParameter": "k", "keyheadername": "h"})"));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The JSON number 42 becomes its decimal text.
  EXPECT_EQ(got->token, "42");
  EXPECT_EQ(got->query_key, "k");
  EXPECT_EQ(got->header_name, "h");
}

}  // namespace
}  // namespace kyr::endpoint::router
