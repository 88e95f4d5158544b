// The erasure code: every loss pattern it must survive, each kernel against the portable one,
// and the argument checks.
#include "engine/net/kcp/reed_solomon.h"

#include <gtest/gtest.h>

#include <random>

namespace kyr::engine::kcp {
namespace {

constexpr int kData = 10;
constexpr int kParity = 3;
constexpr int kTotal = kData + kParity;

using Shards = std::vector<std::vector<std::byte>>;

Shards RandomShards(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Shards shards(kTotal, std::vector<std::byte>(size));
  for (int i = 0; i < kData; ++i)
    for (auto& b : shards[i]) b = static_cast<std::byte>(rng());
  return shards;
}

std::vector<std::span<std::byte>> Spans(Shards& shards) { return {shards.begin(), shards.end()}; }

std::vector<gf::Kernel> Kernels() {
  std::vector<gf::Kernel> out;
  for (auto k : {gf::Kernel::kPortable, gf::Kernel::kAvx2, gf::Kernel::kGfni256, gf::Kernel::kGfni})
    if (gf::Supported(k)) out.push_back(k);
  return out;
}

ReedSolomon Codec(gf::Kernel kernel) {
  auto rs = ReedSolomon::New(kData, kParity);
  EXPECT_TRUE(rs.has_value());
  rs->SetKernel(kernel);
  return std::move(*rs);
}

TEST(GaloisField, ArithmeticAndInversion) {
  // 2^8 reduced by 0x11d; every non-zero element has an inverse.
  EXPECT_EQ(gf::Mul(0x80, 2), 0x1d);
  EXPECT_EQ(gf::Exp(2, 8), 0x1d);
  EXPECT_EQ(gf::Exp(0, 0), 1);
  for (int a = 1; a < 256; ++a) {
    auto x = static_cast<std::uint8_t>(a);
    EXPECT_EQ(gf::Mul(x, gf::Div(1, x)), 1) << a;
  }
  std::vector<std::uint8_t> singular{1, 2, 2, 4};  // second row = 2 * first
  EXPECT_FALSE(gf::Invert(singular, 2));
}

// Every kernel gives the portable loop's bytes, for lengths that exercise each block and tail.
TEST(ReedSolomon, KernelsAgreeWithPortableLoop) {
  auto reference = Codec(gf::Kernel::kPortable);
  for (auto kernel : Kernels()) {
    auto codec = Codec(kernel);
    for (std::size_t size : {1, 15, 31, 32, 33, 63, 64, 65, 100, 127, 1350, 1500}) {
      auto want = RandomShards(size, static_cast<unsigned>(size));
      auto got = want;
      ASSERT_TRUE(reference.Encode(Spans(want)));
      ASSERT_TRUE(codec.Encode(Spans(got)));
      EXPECT_EQ(got, want) << "kernel " << static_cast<int>(kernel) << " size " << size;
    }
  }
}

// Any three of the thirteen shards may go missing and the data comes back, whichever rows the
// decoder reads; a fourth loss is refused.
TEST(ReedSolomon, RebuildsEveryPatternOfUpToThreeLosses) {
  for (auto kernel : Kernels()) {
    auto codec = Codec(kernel);
    for (std::size_t size : {1, 77, 1350}) {
      auto original = RandomShards(size, 7);
      ASSERT_TRUE(codec.Encode(Spans(original)));
      int patterns = 0;
      for (unsigned mask = 0; mask < (1u << kTotal); ++mask) {
        if (__builtin_popcount(mask) > kParity) continue;
        auto shards = original;
        bool present[kTotal];
        for (int i = 0; i < kTotal; ++i) {
          present[i] = !(mask & (1u << i));
          if (!present[i]) std::fill(shards[i].begin(), shards[i].end(), std::byte{0x5a});
        }
        ASSERT_TRUE(codec.ReconstructData(Spans(shards), present));
        for (int i = 0; i < kData; ++i)
          ASSERT_EQ(shards[i], original[i]) << "kernel " << static_cast<int>(kernel) << " size " << size << " mask " << mask;
        ++patterns;
      }
      EXPECT_EQ(patterns, 1 + 13 + 78 + 286);
      auto shards = original;
      bool four_lost[kTotal] = {false, true, false, true, false, true, false, true, true, true, true, true, true};
      EXPECT_FALSE(codec.ReconstructData(Spans(shards), four_lost));
    }
  }
}

TEST(ReedSolomon, RejectsBadArguments) {
  EXPECT_FALSE(ReedSolomon::New(0, 3));
  EXPECT_FALSE(ReedSolomon::New(10, 0));
  EXPECT_FALSE(ReedSolomon::New(200, 57));
  EXPECT_TRUE(ReedSolomon::New(200, 56));

  auto codec = Codec(gf::BestKernel());
  auto shards = RandomShards(16, 1);
  auto spans = Spans(shards);
  EXPECT_FALSE(codec.Encode(std::span(spans).first(12)));
  shards[4].resize(15);
  spans = Spans(shards);
  EXPECT_FALSE(codec.Encode(spans));
  shards = RandomShards(16, 1);
  spans = Spans(shards);
  bool present[kTotal] = {};
  EXPECT_FALSE(codec.ReconstructData(spans, std::span(present).first(12)));  // wrong length
  EXPECT_FALSE(codec.ReconstructData(spans, present));                      // nothing present
}

}  // namespace
}  // namespace kyr::engine::kcp
