/*
 * Converts a frame header between its struct and its 12 wire bytes. The shifts fix the byte order,
 * so the result doesn't depend on the host's endianness. Decoding rejects a bad version or type
 * before it reads the other fields.
 */
#include "engine/mux/frame.h"

#include "engine/mux/errors.h"

namespace kyr::engine::mux {
namespace {

void put16(std::byte* p, std::uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v);
}
void put32(std::byte* p, std::uint32_t v) {
  // Shifts by 24, 16, 8 and 0: 262144 (0x00040000) becomes 00 04 00 00.
  for (int i = 0; i < 4; ++i) p[i] = std::byte(v >> (24 - 8 * i));
}
std::uint32_t get32(const std::byte* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

}  // namespace

HeaderBytes EncodeHeader(const Header& h) {
  HeaderBytes b;
  b[0] = std::byte(kProtoVersion);
  b[1] = std::byte(h.type);
  put16(&b[2], h.flags);
  put32(&b[4], h.stream_id);
  put32(&b[8], h.length);
  return b;
}

Result<Header> DecodeHeader(std::span<const std::byte, kHeaderSize> b) {
  if (std::to_integer<std::uint8_t>(b[0]) != kProtoVersion) return Fail(ErrInvalidVersion());
  auto type = std::to_integer<std::uint8_t>(b[1]);
  // Checked before the cast below, so h.type holds a named enumerator.
  if (type > static_cast<std::uint8_t>(FrameType::kGoAway)) return Fail(ErrInvalidMsgType());
  Header h;
  h.type = static_cast<FrameType>(type);
  h.flags = static_cast<std::uint16_t>(std::to_integer<std::uint16_t>(b[2]) << 8 | std::to_integer<std::uint16_t>(b[3]));
  h.stream_id = get32(&b[4]);
  h.length = get32(&b[8]);
  return h;
}

}  // namespace kyr::engine::mux
