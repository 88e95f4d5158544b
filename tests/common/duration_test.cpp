/*
 * Fixes the text form of nanosecond durations in both directions: what FormatDuration prints, what
 * ParseDuration accepts, and the exact message for what it refuses. The last test feeds printed
 * text back to the parser, so the two have to change together.
 */
#include "common/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace kyr::common {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(DurationTest, FormatsWithUnitLetters) {
  // From a minute up, smaller units are printed even when zero, as in "2h0m0s"; below a second a
  // single unit with a fraction is used. The smallest value has no positive counterpart in 64
  // bits, so it cannot simply be negated before printing.
  const std::pair<nanoseconds, const char*> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {3210ms, "3.21s"},
      {64s, "1m4s"},
      {2h, "2h0m0s"},
      {-1min, "-1m0s"},
      {90min + 500ms, "1h30m0.5s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(FormatDuration(d), text) << d.count();
}

TEST(DurationTest, ParsesSequencesOfNumbersWithUnits) {
  // Either side of the point may be empty, but not both. The lowest value parses although its
  // digits, without the sign, are one above the largest positive value.
  const std::pair<const char*, nanoseconds> cases[] = {
      {"0", 0ns},        {"0s", 0ns},          {"1h30m", 90min},     {"1.5h", 90min},
      {"300ms", 300ms},  {"2us", 2us},         {"2\xC2\xB5s", 2us},  {"-1m", -1min},
      {"+5s", 5s},       {".5s", 500ms},       {"1.s", 1s},          {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<std::int64_t>::min())},
  };
  for (const auto& [text, d] : cases) {
    auto got = ParseDuration(text);
    ASSERT_TRUE(got) << text << ": " << got.error().Text();
    EXPECT_EQ(*got, d) << text;
  }
}

TEST(DurationTest, RejectsMalformedTextWithItsReason) {
  // A lone "0" needs no unit, but "1" does. 3000000h is about 1.08e19 ns, above the limit of about
  // 9.22e18, and overflow is reported as an invalid duration.
  const std::pair<const char*, const char*> cases[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1h5", "time: missing unit in duration \"1h5\""},
      {"3d", "time: unknown unit \"d\" in duration \"3d\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& [text, error] : cases) {
    auto got = ParseDuration(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Text(), error);
  }
}

TEST(DurationTest, FormattedTextParsesBack) {
  // The fourth-from-last digit groups matter here: 5 ns beside hours needs all nine decimals of
  // the seconds, and -36h stays in hours, as there is no day unit.
  for (nanoseconds d : std::initializer_list<nanoseconds>{1ns, 1500ns, 1234567ns, 3210ms, 2h + 3min + 4s + 5ns, -36h}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace kyr::common
