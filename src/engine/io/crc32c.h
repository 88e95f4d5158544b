// CRC-32C (Castagnoli), as the snappy framing format checksums its chunks.
#pragma once

#include <cstdint>
#include <span>

namespace kyr::engine {

std::uint32_t Crc32c(std::span<const std::byte> data);
// The masked form stored in snappy frames, so that checksums of checksums stay strong.
inline std::uint32_t MaskedCrc32c(std::span<const std::byte> data) {
  std::uint32_t c = Crc32c(data);
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

}  // namespace kyr::engine
