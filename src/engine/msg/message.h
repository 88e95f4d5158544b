// The records exchanged with the tunnel server. Field names follow the wire protocol's
// vocabulary; an empty value means "absent" and is left out of the encoded body.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kyr::engine::msg {

using StringMap = std::map<std::string, std::string>;
using StringList = std::vector<std::string>;

// A UDP peer address; encoded with all three members, even when empty.
struct UdpAddr {
  std::string IP;
  // Being 64-bit, this takes any whole number in the int64 range when decoded; nothing here limits
  // it to valid port numbers.
  std::int64_t Port = 0;
  std::string Zone;
  // Comparing the optional addresses in UDPPacket relies on this.
  friend bool operator==(const UdpAddr&, const UdpAddr&) = default;
};

struct Login {
  std::string Version;
  std::string Hostname;
  std::string Os;
  std::string Arch;
  std::string User;
  std::string PrivilegeKey;
  // Zero is left out of the body, so a timestamp of 0 and one that was never set look the same on
  // the wire.
  std::int64_t Timestamp = 0;
  std::string RunID;
  StringMap Metas;
  std::int64_t PoolCount = 0;
  // Comparing two Message values needs an equality operator on each alternative, which is why even
  // the records without members declare one.
  friend bool operator==(const Login&, const Login&) = default;
};

struct LoginResp {
  std::string Version;
  std::string RunID;
  std::int64_t ServerUDPPort = 0;
  // Empty text is not sent, so after decoding into a fresh record an empty value can mean absent,
  // null or an empty string.
  std::string Error;
  friend bool operator==(const LoginResp&, const LoginResp&) = default;
};

struct NewProxy {
  std::string ProxyName;
  std::string ProxyType;
  // False is not sent, so the reader depends on this initializer to get it back; a default of true
  // would break the round trip.
  bool UseEncryption = false;
  bool UseCompression = false;
  std::string Group;
  std::string GroupKey;
  StringMap Metas;
  std::int64_t RemotePort = 0;
  // An empty list is left out, but a list holding one empty string is not empty and is sent.
  StringList CustomDomains;
  std::string SubDomain;
  StringList Locations;
  std::string HTTPUser;
  std::string HTTPPwd;
  std::string HostHeaderRewrite;
  StringMap Headers;
  std::string RouteByHTTPUser;
  std::string Sk;
  std::string Multiplexer;
  friend bool operator==(const NewProxy&, const NewProxy&) = default;
};

struct NewProxyResp {
  std::string ProxyName;
  std::string RemoteAddr;
  std::string Error;
  friend bool operator==(const NewProxyResp&, const NewProxyResp&) = default;
};

struct CloseProxy {
  std::string ProxyName;
  friend bool operator==(const CloseProxy&, const CloseProxy&) = default;
};

struct NewWorkConn {
  std::string RunID;
  std::string PrivilegeKey;
  std::int64_t Timestamp = 0;
  friend bool operator==(const NewWorkConn&, const NewWorkConn&) = default;
};

// Has no members, so its body is an empty object and the frame's type byte carries the whole
// meaning. Two of them always compare equal.
struct ReqWorkConn {
  friend bool operator==(const ReqWorkConn&, const ReqWorkConn&) = default;
};

struct StartWorkConn {
  std::string ProxyName;
  std::string SrcAddr;
  std::string DstAddr;
  // The 16-bit type makes decoding reject values outside 0 to 65535, unlike the 64-bit RemotePort
  // in NewProxy.
  std::uint16_t SrcPort = 0;
  std::uint16_t DstPort = 0;
  std::string Error;
  friend bool operator==(const StartWorkConn&, const StartWorkConn&) = default;
};

struct NewVisitorConn {
  std::string ProxyName;
  std::string SignKey;
  std::int64_t Timestamp = 0;
  bool UseEncryption = false;
  bool UseCompression = false;
  friend bool operator==(const NewVisitorConn&, const NewVisitorConn&) = default;
};

struct NewVisitorConnResp {
  std::string ProxyName;
  std::string Error;
  friend bool operator==(const NewVisitorConnResp&, const NewVisitorConnResp&) = default;
};

struct Ping {
  std::string PrivilegeKey;
  std::int64_t Timestamp = 0;
  friend bool operator==(const Ping&, const Ping&) = default;
};

struct Pong {
  std::string Error;
  friend bool operator==(const Pong&, const Pong&) = default;
};

// `Content` holds the datagram already in standard, padded Base64.
struct UDPPacket {
  std::string Content;
  // Optional so that no address differs from an empty one: a missing address is left out of the
  // body, while a present one is written even with all its members at their defaults.
  std::optional<UdpAddr> LocalAddr;
  std::optional<UdpAddr> RemoteAddr;
  friend bool operator==(const UDPPacket&, const UDPPacket&) = default;
};

struct NatHoleVisitor {
  std::string ProxyName;
  std::string SignKey;
  std::int64_t Timestamp = 0;
  friend bool operator==(const NatHoleVisitor&, const NatHoleVisitor&) = default;
};

struct NatHoleClient {
  std::string ProxyName;
  std::string Sid;
  friend bool operator==(const NatHoleClient&, const NatHoleClient&) = default;
};

struct NatHoleResp {
  std::string Sid;
  std::string VisitorAddr;
  std::string ClientAddr;
  std::string Error;
  friend bool operator==(const NatHoleResp&, const NatHoleResp&) = default;
};

// Empty like ReqWorkConn; decoding a JSON object into it ignores whatever members the object has.
struct NatHoleClientDetectOK {
  friend bool operator==(const NatHoleClientDetectOK&, const NatHoleClientDetectOK&) = default;
};

struct NatHoleSid {
  std::string Sid;
  friend bool operator==(const NatHoleSid&, const NatHoleSid&) = default;
};

// Any one message. Received messages are fresh values owned by the caller.
using Message = std::variant<Login, LoginResp, NewProxy, NewProxyResp, CloseProxy, NewWorkConn, ReqWorkConn,
                             StartWorkConn, NewVisitorConn, NewVisitorConnResp, Ping, Pong, UDPPacket,
                             NatHoleVisitor, NatHoleClient, NatHoleResp, NatHoleClientDetectOK, NatHoleSid>;

// True when T is one of the records a Message can hold.
template <typename T>
inline constexpr bool kIsMessage = []<typename... Ts>(std::variant<Ts...>*) {
  // The null pointer serves only to deduce the variant's alternatives and is not dereferenced.
  // Types must match exactly, so Login gives true, while const Login and Login& give false.
  return (std::is_same_v<T, Ts> || ...);
}(static_cast<Message*>(nullptr));

}  // namespace kyr::engine::msg
