/*
 * Translates between type bytes and Message alternatives, and checks the two parts of a frame
 * head. The constructor turns one ordered byte table into a lookup for each direction, and a
 * parallel table of factories builds the empty record for a kind. All of them share the variant's
 * index, so the byte table must follow the order of Message.
 */
#include "engine/msg/msg_ctl.h"

#include <utility>

namespace kyr::engine::msg {
namespace {

// Type bytes in the order of the alternatives of Message.
constexpr std::array<char, MsgCtl::kKinds> kTypeBytes = {
    'o',  // Login
    '1',  // LoginResp
    'p',  // NewProxy
    '2',  // NewProxyResp
    'c',  // CloseProxy
    'w',  // NewWorkConn
    'r',  // ReqWorkConn
    's',  // StartWorkConn
    'v',  // NewVisitorConn
    '3',  // NewVisitorConnResp
    'h',  // Ping
    '4',  // Pong
    'u',  // UDPPacket
    'i',  // NatHoleVisitor
    'n',  // NatHoleClient
    'm',  // NatHoleResp
    'd',  // NatHoleClientDetectOK
    '5',  // NatHoleSid
};

template <std::size_t... I>
constexpr auto makeFactories(std::index_sequence<I...>) {
  // The pack expands to one captureless lambda per index, and the unary plus turns each into a
  // plain function pointer so they fit one array.
  return std::array<Message (*)(), sizeof...(I)>{
      +[]() -> Message { return Message(std::in_place_index<I>); }...};
}
constexpr auto kFactories = makeFactories(std::make_index_sequence<MsgCtl::kKinds>{});

}  // namespace

MsgCtl::MsgCtl() {
  for (std::size_t kind = 0; kind < kKinds; ++kind) {
    // Where char is signed, bytes from 0x80 up would give a negative index without this cast.
    type_map_[static_cast<unsigned char>(kTypeBytes[kind])] = kind;
    type_byte_map_[kind] = kTypeBytes[kind];
  }
}

std::optional<std::size_t> MsgCtl::Kind(char type_byte) const {
  return type_map_[static_cast<unsigned char>(type_byte)];
}

std::optional<char> MsgCtl::TypeByte(std::size_t kind) const {
  if (kind >= kKinds) return std::nullopt;
  return type_byte_map_[kind];
}

// A kind of kKinds or more makes at() throw std::out_of_range.
Message MsgCtl::NewMessage(std::size_t kind) const { return kFactories.at(kind)(); }

Result<std::size_t> MsgCtl::CheckTypeByte(char type_byte) const {
  auto kind = Kind(type_byte);
  if (!kind) return Fail("message type error");
  return *kind;
}

Result<std::size_t> MsgCtl::CheckLength(std::int64_t length) const {
  // 10240 passes and 10241 fails; -1 passes here but stops at the next test, before the cast to
  // unsigned.
  if (length > max_msg_length_) return Fail("message length exceed the limit");
  if (length < 0) return Fail("message length error");
  return static_cast<std::size_t>(length);
}

const MsgCtl& DefaultMsgCtl() {
  static const MsgCtl ctl;
  return ctl;
}

}  // namespace kyr::engine::msg
