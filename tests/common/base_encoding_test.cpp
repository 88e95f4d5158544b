/*
 * Checks Base64 and Base32 in both directions on fixed pairs, then the URL-safe alphabet without
 * padding, and last the texts that decoding must refuse.
 */
#include "common/base_encoding.h"

#include <gtest/gtest.h>

namespace kyr::common {
namespace {

struct Vector {
  std::string plain, base64, base32;
};

// RFC 4648 section 10 test vectors.
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "MY======"},
    {"fo", "Zm8=", "MZXQ===="},
    {"foo", "Zm9v", "MZXW6==="},
    {"foob", "Zm9vYg==", "MZXW6YQ="},
    {"fooba", "Zm9vYmE=", "MZXW6YTB"},
    {"foobar", "Zm9vYmFy", "MZXW6YTBOI======"},
};

TEST(BaseEncoding, Rfc4648VectorsRoundTrip) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(Base64Encode(v.plain), v.base64);
    EXPECT_EQ(Base64Decode(v.base64).value(), v.plain);
    EXPECT_EQ(Base32Encode(v.plain), v.base32);
    EXPECT_EQ(Base32Decode(v.base32).value(), v.plain);
  }
}

TEST(BaseEncoding, UrlSafeRawForm) {
  // These 24 bits split into the values 62, 63, 62, 63, the two places where the standard and
  // URL-safe alphabets differ.
  std::string data("\xfb\xff\xbf", 3);
  EXPECT_EQ(Base64Encode(data), "+/+/");
  EXPECT_EQ(Base64Encode(data, Base64Alphabet::kUrlSafe, false), "-_-_");
  EXPECT_EQ(Base64Encode("f", Base64Alphabet::kUrlSafe, false), "Zg");
  EXPECT_EQ(Base64Decode("Zg", Base64Alphabet::kUrlSafe, false).value(), "f");
}

TEST(BaseEncoding, RejectsMalformedText) {
  // "Zh==" has correct padding but leaves the unused bits 0001 after the byte for "f"; only
  // "Zg==", with zero bits there, is accepted.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9v!", "====", "Zm=v"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
  EXPECT_FALSE(Base32Decode("MY=====").has_value());
  EXPECT_FALSE(Base32Decode("my======").has_value());
  EXPECT_FALSE(Base32Decode("M1======").has_value());
  // Padding may be left out entirely, but a partial one, such as five signs instead of six above,
  // is refused.
  EXPECT_EQ(Base32Decode("MZXW6").value(), "foo");
}

}  // namespace
}  // namespace kyr::common
