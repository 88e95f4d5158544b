// Reproducible random bytes for test payloads.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace kyr::test {

// `n` bytes from a Mersenne Twister seeded with `seed`: the same bytes on every run.
inline std::vector<std::byte> SeededBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::byte> out(n);
  for (auto& b : out) b = static_cast<std::byte>(rng());
  return out;
}

}  // namespace kyr::test
