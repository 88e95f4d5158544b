/*
 * Checks the reading of sizes such as "10 gib" into bytes and the printing of byte counts with a
 * fitting unit.
 */
#include "common/byte_units.h"

#include <gtest/gtest.h>

namespace kyr::common {
namespace {

TEST(ByteUnitsTest, GetBytesReadsNumberAndPowerOfTwoUnit) {
  // An unknown unit counts as single bytes, so "100MB" is 100, while a missing unit gives 0.
  // "1.5GiB" gives 1: the number ends at the point, and what follows is no known unit.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"10GiB", std::int64_t{10} << 30}, {"10 gib", std::int64_t{10} << 30}, {"2 TiB", std::int64_t{2} << 40},
      {"1KiB", 1024},                    {"3 eib", std::int64_t{3} << 60},   {"100MB", 100},
      {"100 bytes", 100},                {"1.5GiB", 1},                      {"7xyz", 7},
      {"512", 0},                        {"", 0},                            {"GiB", 0},
      {"GiB 5", 0},                      {"5 MiB extra words", std::int64_t{5} << 20},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(GetBytes(text), bytes) << text;
}

TEST(ByteUnitsTest, BytesConvertShowsTwoDecimalsUnlessWhole) {
  // The last row is 2^64 - 1, just under 16 x 2^60. It rounds to 16.00 and is therefore shown as
  // whole.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KiB"},
      {1536, "1.50 KiB"},
      {std::uint64_t{1} << 20, "1 MiB"},
      {(std::uint64_t{3} << 19), "1.50 MiB"},
      {std::uint64_t{5} << 30, "5 GiB"},
      {std::uint64_t{1} << 60, "1 EiB"},
      // A negative balance seen as unsigned.
      {static_cast<std::uint64_t>(std::int64_t{-1}), "16 EiB"},
  };
  for (const auto& [count, text] : cases) EXPECT_EQ(BytesConvert(count), text) << count;
}

}  // namespace
}  // namespace kyr::common
