// Frame headers, masking and close codes of the WebSocket frame layer.
#include "bridge/ws_frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace kyr::bridge::ws {
namespace {

// size is the expected encoded length: two bytes, plus two or eight for a longer payload length,
// plus four for a mask key.
struct HeaderCase {
  const char* name;
  FrameHeader header;
  std::size_t size;
};

class HeaderTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderTest, RoundTripsInItsShortestForm) {
  const auto& c = GetParam();
  std::array<std::byte, kMaxHeaderSize> buf{};
  ASSERT_EQ(EncodeHeader(c.header, buf), c.size);
  // Every shorter prefix asks for more.
  for (std::size_t n = 0; n < c.size; ++n) {
    auto partial = ParseHeader(std::span(buf).first(n));
    // The result has two layers: an error for a malformed header, and an empty value for one that
    // is merely incomplete. A short prefix must give the second, so that a reader knows to wait
    // for more bytes.
    ASSERT_TRUE(partial);
    EXPECT_FALSE(*partial) << n;
  }
  auto parsed = ParseHeader(std::span(buf).first(c.size));
  ASSERT_TRUE(parsed && *parsed);
  const auto& [h, size] = **parsed;
  EXPECT_EQ(size, c.size);
  EXPECT_EQ(h.fin, c.header.fin);
  EXPECT_EQ(h.rsv, c.header.rsv);
  EXPECT_EQ(h.opcode, c.header.opcode);
  EXPECT_EQ(h.mask, c.header.mask);
  EXPECT_EQ(h.length, c.header.length);
}

// Four different bytes, so that using the wrong key position changes the result.
const MaskKey kKey{std::byte{0x12}, std::byte{0x34}, std::byte{0x56}, std::byte{0x78}};

// The lengths sit on both sides of each change of form: 125 fits the second byte, 126 to 65535
// take two more, and 65536 takes eight. A masked 65535 therefore needs 2 + 2 + 4 = 8 bytes.
INSTANTIATE_TEST_SUITE_P(
    Frames, HeaderTest,
    testing::Values(HeaderCase{"Empty", {.opcode = Opcode::kBinary, .length = 0}, 2},
                    HeaderCase{"Short", {.opcode = Opcode::kText, .length = 125}, 2},
                    HeaderCase{"ShortMasked", {.opcode = Opcode::kPing, .mask = kKey, .length = 5}, 6},
                    HeaderCase{"Medium", {.fin = false, .opcode = Opcode::kBinary, .length = 126}, 4},
                    HeaderCase{"MediumMax", {.opcode = Opcode::kContinuation, .mask = kKey, .length = 65535}, 8},
                    HeaderCase{"Long", {.opcode = Opcode::kBinary, .length = 65536}, 10},
                    HeaderCase{"Huge", {.rsv = 5, .opcode = Opcode::kClose, .mask = kKey, .length = 1ull << 40}, 14}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameHeader, LengthWithTheTopBitSetIsRefused) {
  // 127 announces an eight-byte length, and 0x80 is its first byte. The header is filled up to its
  // full ten bytes, so the refusal can't be mistaken for a request for more.
  std::vector<std::byte> raw{std::byte{0x82}, std::byte{127}, std::byte{0x80}};
  raw.resize(10, std::byte{0});
  auto parsed = ParseHeader(raw);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Text(), "websocket: frame length with the most significant bit set");
}

TEST(MaskBytes, MatchesTheBytewiseRuleAtEveryOffsetAndLength) {
  std::vector<std::byte> data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::byte(i * 7 + 3);
  for (std::size_t offset = 0; offset < 8; ++offset) {
    // Sizes just below, at and above 8, 16 and 64 exercise the edges of any block-wise loop, and
    // the offsets start it at every key position twice.
    for (std::size_t size : {0, 1, 3, 7, 8, 9, 15, 16, 17, 63, 64, 65, 999}) {
      auto masked = std::vector<std::byte>(data.begin(), data.begin() + size);
      MaskBytes(masked, kKey, offset);
      for (std::size_t i = 0; i < size; ++i) {
        ASSERT_EQ(masked[i], data[i] ^ kKey[(offset + i) % 4]) << "offset " << offset << " size " << size << " at " << i;
      }
    }
  }
  // Masking a payload in pieces equals masking it whole.
  auto whole = data;
  MaskBytes(whole, kKey, 0);
  auto pieces = data;
  MaskBytes(std::span(pieces).first(333), kKey, 0);
  // The offset carries the key position across the cut: 333 % 4 is 1, so this piece starts with
  // 0x34. Starting again at 0 would give different bytes.
  MaskBytes(std::span(pieces).subspan(333), kKey, 333);
  EXPECT_EQ(whole, pieces);
}

TEST(CloseCodes, OnlyTheCodesAPeerMaySendAreValid) {
  for (std::uint16_t code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 4999}) {
    EXPECT_TRUE(IsValidCloseCode(code)) << code;
  }
  // Includes the values next to the accepted ranges, 999, 2999 and 5000, and codes between
  // accepted ones, such as 1004 to 1006.
  for (std::uint16_t code : {0, 999, 1004, 1005, 1006, 1012, 1015, 2999, 5000, 65535}) {
    EXPECT_FALSE(IsValidCloseCode(code)) << code;
  }
}

}  // namespace
}  // namespace kyr::bridge::ws
