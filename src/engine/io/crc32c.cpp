/*
 * Computes CRC-32C with the SSE4.2 instruction where the processor has it, and with a byte table
 * elsewhere. Crc32c picks the path and does the inversions before and after; the helpers pass raw
 * states, which is what lets separately computed lanes be joined by XOR.
 */
#include "engine/io/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace kyr::engine {
namespace {

// Bit-reversed polynomial, matching the right shifts below.
constexpr std::uint32_t kPoly = 0x82f63b78u;

// Each entry is its index after eight one-bit steps: 128 becomes 1 after seven shifts, and the
// eighth makes it kPoly.
constexpr std::array<std::uint32_t, 256> makeTable() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kTable = makeTable();

std::uint32_t crcTable(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) crc = kTable[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t crcSerial(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  std::uint64_t c = crc;
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
    p += 8;
    n -= 8;
  }
  // The 64-bit instruction leaves the upper half zero, so narrowing loses nothing.
  std::uint32_t c32 = static_cast<std::uint32_t>(c);
  while (n--) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}

// The CRC instruction takes three cycles but can start one every cycle: three lanes of a block
// run side by side, and their checksums are joined by shifting each over the lanes after it.
constexpr std::size_t kLane = 4096;

// Shifting a CRC state over kLane zero bytes is linear in the state: a table per state byte.
struct LaneShift {
  std::array<std::array<std::uint32_t, 256>, 4> table{};
  LaneShift() {
    static const unsigned char zeros[kLane] = {};
    std::array<std::uint32_t, 32> bit{};
    // The images of the 32 single bits suffice: any state's shift is the XOR of its set bits'
    // images.
    for (int i = 0; i < 32; ++i) bit[i] = crcSerial(1u << i, zeros, kLane);
    for (int k = 0; k < 4; ++k) {
      for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t v = 0;
        for (int i = 0; i < 8; ++i) {
          // For k = 1 and b = 5 this combines bit[8] and bit[10].
          if (b & (1u << i)) v ^= bit[8 * k + i];
        }
        table[k][b] = v;
      }
    }
  }
  std::uint32_t operator()(std::uint32_t c) const {
    return table[0][c & 0xff] ^ table[1][(c >> 8) & 0xff] ^ table[2][(c >> 16) & 0xff] ^ table[3][c >> 24];
  }
};

__attribute__((target("sse4.2"))) std::uint32_t crcHardware(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  // Built on first use, since its constructor already runs the SSE4.2 instruction.
  static const LaneShift shift;
  // 30000 bytes make two rounds of 12288 and leave 5424 for crcSerial.
  while (n >= 3 * kLane) {
    // Only the first lane carries the incoming state; the others start at zero so that XOR can
    // join them.
    std::uint64_t c0 = crc, c1 = 0, c2 = 0;
    for (std::size_t i = 0; i < kLane; i += 8) {
      std::uint64_t v0, v1, v2;
      std::memcpy(&v0, p + i, 8);
      std::memcpy(&v1, p + kLane + i, 8);
      std::memcpy(&v2, p + 2 * kLane + i, 8);
      c0 = _mm_crc32_u64(c0, v0);
      c1 = _mm_crc32_u64(c1, v1);
      c2 = _mm_crc32_u64(c2, v2);
    }
    // Two lanes follow c0, so it is shifted twice, and c1 once.
    crc = shift(shift(static_cast<std::uint32_t>(c0)) ^ static_cast<std::uint32_t>(c1)) ^ static_cast<std::uint32_t>(c2);
    p += 3 * kLane;
    n -= 3 * kLane;
  }
  return crcSerial(crc, p, n);
}
// Reads as false until initialised, so earlier calls take the table and get the same result.
const bool kHaveHardware = __builtin_cpu_supports("sse4.2");
#endif

}  // namespace

std::uint32_t Crc32c(std::span<const std::byte> data) {
  auto* p = reinterpret_cast<const unsigned char*>(data.data());
#if defined(__x86_64__)
  if (kHaveHardware) return ~crcHardware(~0u, p, data.size());
#endif
  return ~crcTable(~0u, p, data.size());
}

}  // namespace kyr::engine
