// Encoding and decoding of one message frame in memory: the body's JSON, `Pack`, and the
// synchronous frame reader used for UDP datagrams, tests, benchmarks and fuzzing.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "engine/msg/message.h"
#include "engine/msg/msg_ctl.h"

namespace kyr::engine::msg {

// The compact JSON body: members in table order, zero values left out, map keys sorted,
// "<", ">" and "&" escaped.
std::string EncodeBody(const Message& message);

// Fills `into` from a JSON body: members in any order, names matched exactly or else without
// regard to case, unknown members ignored, absent members left as they are.
template <typename T>
  requires kIsMessage<T>
Result<void> DecodeBody(std::string_view body, T& into);
// Decodes into whichever record `into` currently holds.
Result<void> DecodeBody(std::string_view body, Message& into);

// The whole frame: type byte, big-endian length, body, as one buffer.
Result<std::string> Pack(const Message& message);

// Reads the frame at the front of `bytes` (trailing bytes are left alone; `consumed`, when
// given, receives the frame's size). Running out of bytes fails with EndOfStream().
Result<Message> ReadMsg(std::span<const std::byte> bytes, std::size_t* consumed = nullptr);
// Decodes the frame's body into `into`, whatever known type byte it carries.
Result<void> ReadMsgInto(std::span<const std::byte> bytes, Message& into, std::size_t* consumed = nullptr);
template <typename T>
  requires kIsMessage<T>
Result<void> ReadMsgInto(std::span<const std::byte> bytes, T& into, std::size_t* consumed = nullptr);

// Helpers shared by the in-memory and the stream readers.
namespace detail {
std::int64_t DecodeLength(std::span<const std::byte, 8> bytes);
}  // namespace detail

}  // namespace kyr::engine::msg
