// The yamux frame header: version, type, flags, stream id and length, 12 bytes big-endian.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/result.h"

namespace kyr::engine::mux {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint8_t kProtoVersion = 0;

enum class FrameType : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

inline constexpr std::uint16_t kFlagSyn = 1;
inline constexpr std::uint16_t kFlagAck = 2;
inline constexpr std::uint16_t kFlagFin = 4;
inline constexpr std::uint16_t kFlagRst = 8;

inline constexpr std::uint32_t kGoAwayNormal = 0;
inline constexpr std::uint32_t kGoAwayProtoErr = 1;
inline constexpr std::uint32_t kGoAwayInternalErr = 2;

// Every stream starts with this receive window.
inline constexpr std::uint32_t kInitialStreamWindow = 256 * 1024;

struct Header {
  FrameType type = FrameType::kData;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;  // data length, window delta, ping value or go-away code
};

using HeaderBytes = std::array<std::byte, kHeaderSize>;

HeaderBytes EncodeHeader(const Header& h);
// Fails with "invalid protocol version" or "invalid msg type".
Result<Header> DecodeHeader(std::span<const std::byte, kHeaderSize> bytes);

}  // namespace kyr::engine::mux
