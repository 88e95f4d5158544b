// The frame rules shared by every reader and writer: which type byte announces which
// message, and how long a body may be.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/result.h"
#include "engine/msg/message.h"

namespace kyr::engine::msg {

// Size of the head in front of every body: one type byte and a big-endian signed 64-bit length.
inline constexpr std::size_t kFrameHeadSize = 9;

// Built once from the type table and never changed, so any thread may read it without a lock.
class MsgCtl {
 public:
  static constexpr std::size_t kKinds = std::variant_size_v<Message>;

  MsgCtl();

  // The message kind (index into Message) a received type byte announces.
  std::optional<std::size_t> Kind(char type_byte) const;
  // The type byte a message kind is sent with.
  std::optional<char> TypeByte(std::size_t kind) const;
  // A new, empty record of the given kind (which must be below kKinds).
  Message NewMessage(std::size_t kind) const;
  std::int64_t MaxMsgLength() const { return max_msg_length_; }

  // The checks a reader applies to a frame head, with the texts peers see.
  Result<std::size_t> CheckTypeByte(char type_byte) const;
  Result<std::size_t> CheckLength(std::int64_t length) const;

 private:
  std::array<std::optional<std::size_t>, 256> type_map_{};
  std::array<char, kKinds> type_byte_map_{};
  std::int64_t max_msg_length_ = 10240;
};

// The one codec table of the process.
const MsgCtl& DefaultMsgCtl();

}  // namespace kyr::engine::msg
