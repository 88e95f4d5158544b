/*
 * Translates frame headers to and from their bytes on the wire, masks payloads and judges close
 * codes. The functions keep no state and do no input or output: ParseHeader gives an empty result
 * when it needs more data, and the caller keeps the bytes and its place in the payload.
 */
#include "bridge/ws_frame.h"

#include <cstring>

namespace kyr::bridge::ws {

std::size_t EncodeHeader(const FrameHeader& header, std::span<std::byte, kMaxHeaderSize> out) {
  out[0] = std::byte((header.fin ? 0x80 : 0) | ((header.rsv & 0x7) << 4) | static_cast<unsigned>(header.opcode));
  std::byte mask_bit = header.mask ? std::byte{0x80} : std::byte{0};
  std::size_t n = 2;
  // A length of 125 fits the second byte; 126 is written as 126, 0x00, 0x7E; 70000 takes the
  // marker 127 and eight bytes, high byte first.
  if (header.length < 126) {
    out[1] = mask_bit | std::byte(header.length);
  } else if (header.length <= 0xFFFF) {
    out[1] = mask_bit | std::byte{126};
    out[2] = std::byte(header.length >> 8);
    out[3] = std::byte(header.length);
    n = 4;
  } else {
    out[1] = mask_bit | std::byte{127};
    for (int i = 0; i < 8; ++i) out[2 + i] = std::byte(header.length >> (56 - 8 * i));
    n = 10;
  }
  if (header.mask) {
    std::memcpy(out.data() + n, header.mask->data(), 4);
    n += 4;
  }
  return n;
}

Result<std::optional<std::pair<FrameHeader, std::size_t>>> ParseHeader(std::span<const std::byte> data) {
  if (data.size() < 2) return std::nullopt;
  auto b0 = std::to_integer<unsigned>(data[0]);
  auto b1 = std::to_integer<unsigned>(data[1]);
  std::size_t length_bytes = (b1 & 0x7F) == 126 ? 2 : (b1 & 0x7F) == 127 ? 8 : 0;
  bool masked = (b1 & 0x80) != 0;
  std::size_t size = 2 + length_bytes + (masked ? 4 : 0);
  // The first two bytes settle the full size: a masked frame with the marker 126 needs 2 + 2 + 4 =
  // 8. Nothing is consumed before all of them are there.
  if (data.size() < size) return std::nullopt;

  FrameHeader h;
  h.fin = (b0 & 0x80) != 0;
  h.rsv = static_cast<std::uint8_t>((b0 >> 4) & 0x7);
  h.opcode = static_cast<Opcode>(b0 & 0x0F);
  h.length = b1 & 0x7F;
  if (length_bytes > 0) {
    h.length = 0;
    for (std::size_t i = 0; i < length_bytes; ++i) h.length = (h.length << 8) | std::to_integer<unsigned>(data[2 + i]);
    if (h.length >> 63) return Fail("websocket: frame length with the most significant bit set");
  }
  if (masked) {
    MaskKey key;
    std::memcpy(key.data(), data.data() + 2 + length_bytes, 4);
    h.mask = key;
  }
  return std::pair{h, size};
}

void MaskBytes(std::span<std::byte> data, const MaskKey& key, std::uint64_t offset) {
  unsigned char k[4];
  // Turns the key so that k[0] belongs to data[0]: offset 5 gives key bytes 1, 2, 3, 0.
  for (std::size_t i = 0; i < 4; ++i) k[i] = std::to_integer<unsigned char>(key[(offset + i) % 4]);
  std::uint32_t k32;
  std::memcpy(&k32, k, 4);
  // Both halves are equal and go through memcpy, so the result does not depend on byte order.
  const std::uint64_t k64 = (std::uint64_t{k32} << 32) | k32;
  auto* p = reinterpret_cast<unsigned char*>(data.data());
  const std::size_t n = data.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    // memcpy because the data may start at any address.
    std::memcpy(&w, p + i, 8);
    w ^= k64;
    std::memcpy(p + i, &w, 8);
  }
  // The tail starts at a multiple of 8, so i % 4 carries the key on without a break.
  for (; i < n; ++i) p[i] ^= k[i % 4];
}

bool IsValidCloseCode(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  // Codes such as 1005 and 1006 fall to the default: they describe a close locally and may not be
  // sent.
  switch (code) {
    case 1000: case 1001: case 1002: case 1003: case 1007: case 1008: case 1009: case 1010: case 1011:
      return true;
    default:
      return false;
  }
}

}  // namespace kyr::bridge::ws
