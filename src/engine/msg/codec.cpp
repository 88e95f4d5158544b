/*
 * Turns message records into wire frames and back: one type byte, an eight-byte big-endian length,
 * then a JSON body. Both directions walk the same table, Fields<R>::kList, so a key and its member
 * are paired in one place. Reading first goes through splitFrame, which checks the type, the
 * length and the bytes available before the body is parsed into a record. Failures are returned as
 * Result values, and parseBody converts the JSON library's parse exceptions into them.
 */
#include "engine/msg/codec.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "common/wire_json.h"
#include "engine/io/stream.h"
#include "engine/msg/message_fields.h"

namespace kyr::engine::msg {
namespace {

using OrderedJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// ---- encoding ----

bool isZero(const std::string& v) { return v.empty(); }
bool isZero(std::int64_t v) { return v == 0; }
bool isZero(std::uint16_t v) { return v == 0; }
bool isZero(bool v) { return !v; }
bool isZero(const StringMap& v) { return v.empty(); }
bool isZero(const StringList& v) { return v.empty(); }
// Only a missing address counts as zero; one that is present with empty members is still sent.
bool isZero(const std::optional<UdpAddr>& v) { return !v.has_value(); }

OrderedJson toJson(const std::string& v) { return v; }
OrderedJson toJson(std::int64_t v) { return v; }
OrderedJson toJson(std::uint16_t v) { return v; }
OrderedJson toJson(bool v) { return v; }
OrderedJson toJson(const StringList& v) { return v; }
OrderedJson toJson(const StringMap& v) {
  // std::map iterates in ascending byte order, which is the order the wire wants.
  OrderedJson object = OrderedJson::object();
  for (const auto& [key, value] : v) object[key] = value;
  return object;
}
// The address must be present, since it is dereferenced unchecked; encodeRecord ensures this by
// testing isZero first.
OrderedJson toJson(const std::optional<UdpAddr>& v) {
  OrderedJson object = OrderedJson::object();
  object["IP"] = v->IP;
  object["Port"] = v->Port;
  object["Zone"] = v->Zone;
  return object;
}

template <typename R>
OrderedJson encodeRecord(const R& record) {
  OrderedJson object = OrderedJson::object();
  std::apply(
      [&](const auto&... field) {
        // A record without fields expands to no calls, which leaves put unused and the object
        // empty; hence the attribute.
        [[maybe_unused]] auto put = [&](const auto& f) {
          const auto& value = record.*(f.member);
          // Overloads are picked by the member's type, so a field of a new type needs its own
          // isZero and toJson, and a fromJson for the way back.
          if (!isZero(value)) object[f.key] = toJson(value);
        };
        (put(field), ...);
      },
      detail::Fields<R>::kList);
  return object;
}

// ---- decoding ----

std::string kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

Error typeError(const Json& v, std::string_view key, std::string_view type) {
  return Error("json: cannot unmarshal " + kindName(v) + " into member \"" + std::string(key) + "\" of type " +
               std::string(type));
}

Result<void> fromJson(const Json& v, std::string_view key, std::string& out) {
  if (!v.is_string()) return Fail(typeError(v, key, "string"));
  out = v.get_ref<const std::string&>();
  return {};
}

// Whole numbers only, within the range of the target type.
template <typename Int>
Result<void> fromJsonInt(const Json& v, std::string_view key, Int& out, std::string_view type) {
  // The parser stores non-negative integers as unsigned and negative ones as signed, so this
  // branch checks only the upper bound and the next only the lower. is_number_integer is true for
  // unsigned values as well, so this test must come first. For uint16, 70000 exceeds 65535 and
  // fails here, -1 fails below, and 5.0 is a float that matches neither branch.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return Fail(typeError(v, key, type));
    out = static_cast<Int>(n);
    return {};
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < static_cast<std::int64_t>(std::numeric_limits<Int>::min())) return Fail(typeError(v, key, type));
    out = static_cast<Int>(n);
    return {};
  }
  return Fail(typeError(v, key, type));
}
Result<void> fromJson(const Json& v, std::string_view key, std::int64_t& out) {
  return fromJsonInt(v, key, out, "int64");
}
Result<void> fromJson(const Json& v, std::string_view key, std::uint16_t& out) {
  return fromJsonInt(v, key, out, "uint16");
}

Result<void> fromJson(const Json& v, std::string_view key, bool& out) {
  if (!v.is_boolean()) return Fail(typeError(v, key, "bool"));
  out = v.get<bool>();
  return {};
}

Result<void> fromJson(const Json& v, std::string_view key, StringMap& out) {
  if (!v.is_object()) return Fail(typeError(v, key, "map[string]string"));
  StringMap map;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Creates the entry before looking at the value, so a null leaves an empty string under its
    // key instead of dropping the key.
    std::string& slot = map[it.key()];
    if (it->is_null()) continue;
    if (!it->is_string()) return Fail(typeError(*it, key, "string"));
    slot = it->get_ref<const std::string&>();
  }
  // Assigned only after each value has passed, so a failure leaves the old map intact, and success
  // replaces it rather than merging.
  out = std::move(map);
  return {};
}

Result<void> fromJson(const Json& v, std::string_view key, StringList& out) {
  if (!v.is_array()) return Fail(typeError(v, key, "[]string"));
  StringList list;
  list.reserve(v.size());
  for (const auto& element : v) {
    // A null element stays as an empty string, which keeps the later elements at their positions.
    std::string& slot = list.emplace_back();
    if (element.is_null()) continue;
    if (!element.is_string()) return Fail(typeError(element, key, "string"));
    slot = element.get_ref<const std::string&>();
  }
  out = std::move(list);
  return {};
}

Result<void> fromJson(const Json& v, std::string_view key, std::optional<UdpAddr>& out) {
  if (!v.is_object()) return Fail(typeError(v, key, "UDPAddr"));
  // Starts from the address already held, so members that are missing or null keep their values:
  // {"Port":53} changes the port and leaves IP and Zone alone. With no address held, they start
  // out empty.
  UdpAddr addr = out.value_or(UdpAddr{});
  auto member = [&](std::string_view name, auto& slot) -> Result<void> {
    const Json* m = common::FindMember(v, name);
    if (m == nullptr || m->is_null()) return {};
    return fromJson(*m, name, slot);
  };
  if (auto r = member("IP", addr.IP); !r) return r;
  if (auto r = member("Port", addr.Port); !r) return r;
  if (auto r = member("Zone", addr.Zone); !r) return r;
  out = std::move(addr);
  return {};
}

template <typename R>
Result<void> decodeRecord(const Json& object, R& record) {
  Result<void> result;
  std::apply(
      [&](const auto&... field) {
        [[maybe_unused]] auto take = [&](const auto& f) {
          // The first error is the one returned, and later fields are skipped. Fields before it
          // have already been stored, so a failed decode can leave the record partly filled.
          if (!result) return;
          const Json* value = common::FindMember(object, f.key);
          // A null member is treated like an absent one and does not reset the field.
          if (value == nullptr || value->is_null()) return;
          result = fromJson(*value, f.key, record.*(f.member));
        };
        (take(field), ...);
      },
      detail::Fields<R>::kList);
  return result;
}

Result<Json> parseBody(std::string_view body) {
  try {
    return Json::parse(body);
  } catch (const Json::parse_error& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest says what and where.
    std::string_view text = e.what();
    if (auto end = text.find("] "); text.starts_with("[json.exception") && end != std::string_view::npos) {
      text.remove_prefix(end + 2);
    }
    return Fail(std::string(text));
  }
}

}  // namespace

std::string EncodeBody(const Message& message) {
  return std::visit([](const auto& record) { return common::DumpWireJson(encodeRecord(record)); }, message);
}

template <typename T>
  requires kIsMessage<T>
Result<void> DecodeBody(std::string_view body, T& into) {
  auto json = parseBody(body);
  if (!json) return Fail(json.error());
  // A JSON null leaves the record as it is.
  if (json->is_null()) return {};
  if (!json->is_object()) return Fail("json: cannot unmarshal " + kindName(*json) + " into a message");
  return decodeRecord(*json, into);
}

Result<void> DecodeBody(std::string_view body, Message& into) {
  return std::visit([&](auto& record) { return DecodeBody(body, record); }, into);
}

Result<std::string> Pack(const Message& message) {
  // The position in the Message variant serves as the record's kind, so reordering the variant's
  // alternatives affects what MsgCtl is asked for.
  auto type_byte = DefaultMsgCtl().TypeByte(message.index());
  if (!type_byte) return Fail("message type error");
  std::string body = EncodeBody(message);
  std::string frame;
  frame.reserve(kFrameHeadSize + body.size());
  frame.push_back(*type_byte);
  auto length = static_cast<std::uint64_t>(body.size());
  // Highest byte first: a body of 300 bytes (0x012C) gives six zero bytes, then 01 and 2C.
  for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  frame += body;
  return frame;
}

namespace detail {
std::int64_t DecodeLength(std::span<const std::byte, 8> bytes) {
  std::uint64_t length = 0;
  // Reverses the loop in Pack: the final bytes 01 and 2C give 1 * 256 + 44 = 300.
  for (std::byte b : bytes) length = (length << 8) | std::to_integer<std::uint64_t>(b);
  // A length with its top bit set comes out negative here; splitFrame passes the value through
  // CheckLength before using it.
  return static_cast<std::int64_t>(length);
}
}  // namespace detail

namespace {

// The body is a view into the caller's bytes, not a copy, so those bytes must outlive the frame.
struct RawFrame {
  std::size_t kind;
  std::string_view body;
};

Result<RawFrame> splitFrame(std::span<const std::byte> bytes, std::size_t* consumed) {
  const MsgCtl& ctl = DefaultMsgCtl();
  if (bytes.empty()) return Fail(EndOfStream());
  // Checked before the head is complete, so a single unknown byte fails for its type instead of as
  // EndOfStream().
  auto kind = ctl.CheckTypeByte(static_cast<char>(bytes[0]));
  if (!kind) return Fail(kind.error());
  if (bytes.size() < kFrameHeadSize) return Fail(EndOfStream());
  auto length = ctl.CheckLength(detail::DecodeLength(bytes.subspan<1, 8>()));
  if (!length) return Fail(length.error());
  // The head size is known to fit by now, so this subtraction cannot wrap, whereas adding the head
  // size to a huge length could.
  if (bytes.size() - kFrameHeadSize < *length) return Fail(EndOfStream());
  // Set as soon as the frame is complete, so a caller learns its size even if the body then fails
  // to decode. On the earlier failures it is left untouched.
  if (consumed != nullptr) *consumed = kFrameHeadSize + *length;
  return RawFrame{*kind, {reinterpret_cast<const char*>(bytes.data()) + kFrameHeadSize, *length}};
}

}  // namespace

Result<Message> ReadMsg(std::span<const std::byte> bytes, std::size_t* consumed) {
  auto frame = splitFrame(bytes, consumed);
  if (!frame) return Fail(frame.error());
  // A fresh record of the frame's kind, so members absent from the body keep their default values.
  Message message = DefaultMsgCtl().NewMessage(frame->kind);
  if (auto r = DecodeBody(frame->body, message); !r) return Fail(r.error());
  return message;
}

Result<void> ReadMsgInto(std::span<const std::byte> bytes, Message& into, std::size_t* consumed) {
  auto frame = splitFrame(bytes, consumed);
  if (!frame) return Fail(frame.error());
  return DecodeBody(frame->body, into);
}

template <typename T>
  requires kIsMessage<T>
Result<void> ReadMsgInto(std::span<const std::byte> bytes, T& into, std::size_t* consumed) {
  auto frame = splitFrame(bytes, consumed);
  if (!frame) return Fail(frame.error());
  return DecodeBody(frame->body, into);
}

// The templates are defined here once, for every record.
#define KYR_MSG_INSTANTIATE(T)                                         \
  template Result<void> DecodeBody<T>(std::string_view, T&); \
  template Result<void> ReadMsgInto<T>(std::span<const std::byte>, T&, std::size_t*);
// The template bodies are visible only in this source file, so callers elsewhere link against
// these instantiations. A new record needs a line here as well as a place in Message.
KYR_MSG_INSTANTIATE(Login)
KYR_MSG_INSTANTIATE(LoginResp)
KYR_MSG_INSTANTIATE(NewProxy)
KYR_MSG_INSTANTIATE(NewProxyResp)
KYR_MSG_INSTANTIATE(CloseProxy)
KYR_MSG_INSTANTIATE(NewWorkConn)
KYR_MSG_INSTANTIATE(ReqWorkConn)
KYR_MSG_INSTANTIATE(StartWorkConn)
KYR_MSG_INSTANTIATE(NewVisitorConn)
KYR_MSG_INSTANTIATE(NewVisitorConnResp)
KYR_MSG_INSTANTIATE(Ping)
KYR_MSG_INSTANTIATE(Pong)
KYR_MSG_INSTANTIATE(UDPPacket)
KYR_MSG_INSTANTIATE(NatHoleVisitor)
KYR_MSG_INSTANTIATE(NatHoleClient)
KYR_MSG_INSTANTIATE(NatHoleResp)
KYR_MSG_INSTANTIATE(NatHoleClientDetectOK)
KYR_MSG_INSTANTIATE(NatHoleSid)
#undef KYR_MSG_INSTANTIATE

}  // namespace kyr::engine::msg
