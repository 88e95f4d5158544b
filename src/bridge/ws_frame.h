// The frame layer of WebSocket (RFC 6455): frame headers, masking and close codes. The bridges
// carry a byte stream, so this knows nothing of messages beyond what the rules of fragmentation
// need.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"

namespace kyr::bridge::ws {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

inline bool IsControl(Opcode op) { return (static_cast<unsigned>(op) & 0x8) != 0; }

using MaskKey = std::array<std::byte, 4>;

struct FrameHeader {
  bool fin = true;
  std::uint8_t rsv = 0;  // the three reserved bits, as bits 2..0
  Opcode opcode = Opcode::kBinary;
  std::optional<MaskKey> mask;
  std::uint64_t length = 0;
};

// The longest header: 2 bytes, 8 of extended length, 4 of masking key.
inline constexpr std::size_t kMaxHeaderSize = 14;
// Control frames carry at most this much.
inline constexpr std::size_t kMaxControlPayload = 125;

// Close status codes this side sends.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseTooBig = 1009;

// Writes the header in its shortest form; gives its size.
std::size_t EncodeHeader(const FrameHeader& header, std::span<std::byte, kMaxHeaderSize> out);

// Parses a header from the front of `data`: the header and its size, or nothing while `data`
// holds only part of it. Fails on a length whose most significant bit is set.
Result<std::optional<std::pair<FrameHeader, std::size_t>>> ParseHeader(std::span<const std::byte> data);

// XORs `data` with `key`, where data[0] is byte `offset` of the frame's payload. Works a word
// at a time: masking must not cost a loop per byte on bulk data.
void MaskBytes(std::span<std::byte> data, const MaskKey& key, std::uint64_t offset);

// Whether a peer may send `code` in a close frame (RFC 6455 section 7.4).
bool IsValidCloseCode(std::uint16_t code);

}  // namespace kyr::bridge::ws
