#include "engine/config/bandwidth_quantity.h"

#include <gtest/gtest.h>

namespace kyr::engine::config {
namespace {

TEST(BandwidthQuantity, ParsesUnitsAndKeepsTrimmedText) {
  struct Case {
    const char* text;
    const char* kept;
    std::int64_t bytes;
  };
  const Case cases[] = {
      {"512KB", "512KB", 524288}, {"128KB", "128KB", 131072}, {" \t1MB \n", "1MB", 1048576},
      {"1.5MB", "1.5MB", 1572864}, {"0.5KB", "0.5KB", 512},   {"-1KB", "-1KB", -1024},
      {"+2KB", "+2KB", 2048},      {"0.0009KB", "0.0009KB", 0},
  };
  for (const Case& c : cases) {
    auto q = NewBandwidthQuantity(c.text);
    ASSERT_TRUE(q.has_value()) << c.text << ": " << q.error().Text();
    EXPECT_EQ(q->String(), c.kept);
    EXPECT_EQ(q->Bytes(), c.bytes) << c.text;
  }
}

TEST(BandwidthQuantity, FailuresLeaveTheValueUnchanged) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"1GB", "unit not support"},
      {"512kb", "unit not support"},
      {"512", "unit not support"},
      {"xKB", "parse number \"x\": invalid syntax"},
      {"KB", "parse number \"\": invalid syntax"},
      {"1 KB", "parse number \"1 \": invalid syntax"},
      {"+-1KB", "parse number \"+-1\": invalid syntax"},
      {"1e400MB", "parse number \"1e400\": value out of range"},
      {"9e15MB", "parse number \"9e15\": value out of range"},
      {"nanKB", "parse number \"nan\": value out of range"},
  };
  for (const Case& c : cases) {
    auto q = NewBandwidthQuantity("2KB").value();
    auto r = q.UnmarshalString(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(q.String(), "2KB");
    EXPECT_EQ(q.Bytes(), 2048);
  }
  // Blank text is not an error and changes nothing either.
  auto q = NewBandwidthQuantity("2KB").value();
  ASSERT_TRUE(q.UnmarshalString("  ").has_value());
  EXPECT_EQ(q.String(), "2KB");
}

TEST(BandwidthQuantity, EqualByBytesAndJsonForms) {
  EXPECT_TRUE(NewBandwidthQuantity("1024KB")->Equal(*NewBandwidthQuantity("1MB")));
  EXPECT_FALSE(NewBandwidthQuantity("1KB")->Equal(BandwidthQuantity{}));

  auto q = NewBandwidthQuantity("<1MB>").error();  // the unit must be the text's end
  EXPECT_EQ(q.Text(), "unit not support");
  EXPECT_EQ(NewBandwidthQuantity("1MB")->MarshalJSON(), R"("1MB")");
  EXPECT_EQ(BandwidthQuantity{}.MarshalJSON(), R"("")");

  BandwidthQuantity v = *NewBandwidthQuantity("3KB");
  ASSERT_TRUE(v.UnmarshalJSON("null").has_value());
  EXPECT_EQ(v.Bytes(), 3072);
  ASSERT_TRUE(v.UnmarshalJSON(R"(" 2MB ")").has_value());
  EXPECT_EQ(v.String(), "2MB");
  EXPECT_EQ(v.Bytes(), 2097152);
  EXPECT_FALSE(v.UnmarshalJSON("12").has_value());
  EXPECT_EQ(v.UnmarshalJSON(R"("12")").error().Text(), "unit not support");
}

}  // namespace
}  // namespace kyr::engine::config
