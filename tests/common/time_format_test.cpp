/*
 * Checks the conversion between Time and the RFC 3339 and RFC 1123 text forms. The last test
 * changes the time zone of the whole process and has to put it back.
 */
#include "common/time_format.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kyr::common {
namespace {

TEST(TimeFormatTest, Rfc3339RoundTripsWithOffsetAndFraction) {
  // The first three rows are one instant: 11:45:59 less 5:30 and 22:15:59 plus 8 hours are both
  // 06:15:59 UTC. Each must print as it was written, so Time has to keep the offset too.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"2023-04-27T06:15:59Z", 1682576159},
      {"2023-04-27T11:45:59+05:30", 1682576159},
      {"2023-04-26T22:15:59-08:00", 1682576159},
      {"2023-04-27T06:15:59.5Z", 1682576159},
      {"2023-04-27T06:15:59.123456789Z", 1682576159},
      {"1969-12-31T23:59:59Z", -1},
      {"0001-01-01T00:00:00Z", Time::kZeroUnixSeconds},
  };
  for (const auto& [text, unix] : cases) {
    auto t = ParseRfc3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(t->unix_seconds, unix) << text;
    EXPECT_EQ(FormatRfc3339(*t), text);
  }
  // A default Time is the start of year 1, not of 1970.
  EXPECT_TRUE(ParseRfc3339("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_EQ(FormatRfc3339(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(ParseRfc3339("2023-04-27T06:15:59.25Z")->nanos, 250'000'000);
}

TEST(TimeFormatTest, Rfc3339RejectsMalformedTexts) {
  // The 30 February row shows that the day is checked against its month.
  for (const char* text : {"", "2023-04-27", "2023-04-27 06:15:59Z", "2023-02-30T00:00:00Z", "2023-04-27T24:00:00Z",
                           "2023-04-27T06:15:59", "2023-04-27T06:15:59+0530", "2023-04-27T06:15:59.Z",
                           "2023-04-27T06:15:59Zjunk"}) {
    EXPECT_FALSE(ParseRfc3339(text)) << text;
  }
}

TEST(TimeFormatTest, Rfc1123FormatsAndParses) {
  auto t = ParseRfc3339("2006-01-02T15:04:05Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRfc1123Utc(t->ToSys()), "Mon, 02 Jan 2006 15:04:05 UTC");

  auto parsed = ParseRfc1123("Mon, 02 Jan 2006 15:04:05 GMT");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, *t);
  // 08:04:05 at seven hours behind UTC is 15:04:05 UTC.
  auto with_offset = ParseRfc1123("Mon, 02 Jan 2006 08:04:05 -0700");
  ASSERT_TRUE(with_offset);
  EXPECT_EQ(*with_offset, *t);
  EXPECT_FALSE(ParseRfc1123("Mon, 2 Jan 2006 15:04:05 GMT"));
  EXPECT_FALSE(ParseRfc1123("Mon, 02 Foo 2006 15:04:05 GMT"));
}

TEST(TimeFormatTest, Rfc1123LocalUsesTheMachineZone) {
  const char* old = std::getenv("TZ");
  // Copied, because setenv may invalidate the text getenv points to.
  std::string saved = old ? old : "";
  // In a TZ value the sign is reversed: -5:30 lies east of UTC, so 15:04:05 becomes 20:34:05.
  setenv("TZ", "IST-5:30", 1);
  tzset();
  auto t = ParseRfc3339("2006-01-02T15:04:05Z");
  EXPECT_EQ(FormatRfc1123Local(t->ToSys()), "Mon, 02 Jan 2006 20:34:05 IST");
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace kyr::common
