#include "engine/net/md4.h"

#include <cstring>
#include <vector>

namespace kyr::engine::net {
namespace {

inline std::uint32_t Rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }
inline std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); }
inline std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (x & z) | (y & z); }
inline std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }

void ProcessBlock(std::uint32_t state[4], const std::uint8_t* block) {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    x[i] = std::uint32_t{block[i * 4]} | std::uint32_t{block[i * 4 + 1]} << 8 |
           std::uint32_t{block[i * 4 + 2]} << 16 | std::uint32_t{block[i * 4 + 3]} << 24;
  }
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  static constexpr int kRound1Shifts[4] = {3, 7, 11, 19};
  for (int i = 0; i < 16; ++i) {
    std::uint32_t t = a + F(b, c, d) + x[i];
    a = d, d = c, c = b, b = Rotl(t, kRound1Shifts[i % 4]);
  }
  static constexpr int kRound2Shifts[4] = {3, 5, 9, 13};
  for (int i = 0; i < 16; ++i) {
    int k = (i % 4) * 4 + i / 4;
    std::uint32_t t = a + G(b, c, d) + x[k] + 0x5A827999u;
    a = d, d = c, c = b, b = Rotl(t, kRound2Shifts[i % 4]);
  }
  static constexpr int kRound3Order[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  static constexpr int kRound3Shifts[4] = {3, 9, 11, 15};
  for (int i = 0; i < 16; ++i) {
    std::uint32_t t = a + H(b, c, d) + x[kRound3Order[i]] + 0x6ED9EBA1u;
    a = d, d = c, c = b, b = Rotl(t, kRound3Shifts[i % 4]);
  }
  state[0] += a, state[1] += b, state[2] += c, state[3] += d;
}

}  // namespace

Md4Digest Md4(std::string_view data) {
  std::uint32_t state[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};

  std::size_t whole = data.size() / 64 * 64;
  for (std::size_t off = 0; off < whole; off += 64) {
    ProcessBlock(state, reinterpret_cast<const std::uint8_t*>(data.data()) + off);
  }

  // Padding: 0x80, zeros up to 56 mod 64, then the bit length as 64-bit little endian.
  std::vector<std::uint8_t> tail(data.begin() + whole, data.end());
  tail.push_back(0x80);
  while (tail.size() % 64 != 56) tail.push_back(0);
  std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  for (int i = 0; i < 8; ++i) tail.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  for (std::size_t off = 0; off < tail.size(); off += 64) ProcessBlock(state, tail.data() + off);

  Md4Digest out;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) out[i * 4 + j] = static_cast<std::uint8_t>(state[i] >> (8 * j));
  }
  return out;
}

}  // namespace kyr::engine::net
