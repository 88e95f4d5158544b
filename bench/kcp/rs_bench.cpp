// Encode and ReconstructData of one 10/3 group of 1350-byte shards, for each kernel this
// processor runs; bytes/s counts the data shards (as the Go library's benchmarks do).
#include <benchmark/benchmark.h>

#include <random>

#include "engine/net/kcp/reed_solomon.h"

namespace {

using namespace kyr::engine::kcp;

// Ten data and three parity shards make a group of 13, so at most three may be missing before
// decoding becomes impossible.
constexpr int kData = 10;
constexpr int kParity = 3;
constexpr std::size_t kShard = 1350;

// The spans view the heap storage of the vectors, so no shard may be resized after construction,
// and a copied Group would still view the bytes of the original.
struct Group {
  std::vector<std::vector<std::byte>> shards;
  std::vector<std::span<std::byte>> spans;
  Group() : shards(kData + kParity, std::vector<std::byte>(kShard)) {
    // The fixed seed gives every kernel the same input bytes.
    std::mt19937 rng(1);
    for (auto& s : shards)
      for (auto& b : s) b = static_cast<std::byte>(rng());
    spans.assign(shards.begin(), shards.end());
  }
};

void Encode(benchmark::State& state, gf::Kernel kernel) {
  if (!gf::Supported(kernel)) return state.SkipWithError("kernel not supported here");
  auto codec = ReedSolomon::New(kData, kParity);
  codec->SetKernel(kernel);
  Group g;
  for (auto _ : state) {
    auto r = codec->Encode(g.spans);
    benchmark::DoNotOptimize(r);
    // Forces the shard writes to count as visible, so the compiler cannot drop the work being
    // timed.
    benchmark::ClobberMemory();
  }
  // One iteration counts 10 * 1350 = 13,500 bytes; parity is left out.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kData * kShard);
}

// Three data shards lost, the worst case the code survives.
void Reconstruct(benchmark::State& state, gf::Kernel kernel) {
  if (!gf::Supported(kernel)) return state.SkipWithError("kernel not supported here");
  auto codec = ReedSolomon::New(kData, kParity);
  codec->SetKernel(kernel);
  Group g;
  (void)codec->Encode(g.spans);
  bool present[kData + kParity];
  // Indexes 1, 4 and 8 are all below kData, and the ten shards left are exactly the minimum for
  // decoding.
  for (int i = 0; i < kData + kParity; ++i) present[i] = i != 1 && i != 4 && i != 8;
  for (auto _ : state) {
    // Nothing here wipes the lost shards between iterations; the flags alone mark them as missing.
    auto r = codec->ReconstructData(g.spans, present);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kData * kShard);
}

BENCHMARK_CAPTURE(Encode, portable, gf::Kernel::kPortable);
BENCHMARK_CAPTURE(Encode, avx2, gf::Kernel::kAvx2);
BENCHMARK_CAPTURE(Encode, gfni256, gf::Kernel::kGfni256);
BENCHMARK_CAPTURE(Encode, gfni, gf::Kernel::kGfni);
BENCHMARK_CAPTURE(Reconstruct, portable, gf::Kernel::kPortable);
BENCHMARK_CAPTURE(Reconstruct, avx2, gf::Kernel::kAvx2);
BENCHMARK_CAPTURE(Reconstruct, gfni256, gf::Kernel::kGfni256);
BENCHMARK_CAPTURE(Reconstruct, gfni, gf::Kernel::kGfni);

}  // namespace

BENCHMARK_MAIN();
