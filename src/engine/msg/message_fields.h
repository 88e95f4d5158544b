// Member tables of the message records: the JSON key of each field, in the order members
// are written. Used only by the body codec.
#pragma once

#include <tuple>

#include "engine/msg/message.h"

namespace kyr::engine::msg::detail {

// One table row: a JSON key paired with a pointer to the member it stands for. Both the record
// type R and the member type T stay in the row's type, so rows of differently typed members can't
// share an array; that is why each kList is a tuple.
template <typename R, typename T>
struct Field {
  // Not owned. The tables pass string literals, which live as long as the program.
  const char* key;
  T R::*member;
};

// Deduces R and T from the member pointer, so a row needs no template arguments. R becomes the
// class that declares the member: for an inherited member that would be the base, not the record
// named in the row.
template <typename R, typename T>
constexpr Field<R, T> F(const char* key, T R::*member) {
  return {key, member};
}

// Declared but not defined, so using the table of a record that has no specialization fails to
// compile instead of passing for a record without fields.
template <typename R>
struct Fields;

template <>
struct Fields<Login> {
  // A static constexpr member is implicitly inline, so several source files may include this
  // header without duplicate definitions. A member missing from the list causes no compile error
  // here, so a new field of the record needs its own row.
  static constexpr auto kList = std::make_tuple(
      F("version", &Login::Version), F("hostname", &Login::Hostname), F("os", &Login::Os),
      F("arch", &Login::Arch), F("user", &Login::User), F("privilege_key", &Login::PrivilegeKey),
      F("timestamp", &Login::Timestamp), F("run_id", &Login::RunID), F("metas", &Login::Metas),
      F("pool_count", &Login::PoolCount));
};

template <>
struct Fields<LoginResp> {
  static constexpr auto kList =
      std::make_tuple(F("version", &LoginResp::Version), F("run_id", &LoginResp::RunID),
                      F("server_udp_port", &LoginResp::ServerUDPPort), F("error", &LoginResp::Error));
};

template <>
struct Fields<NewProxy> {
  // The keys are spelled out by hand and don't all follow from the member names: HTTPPwd goes
  // under "http_pwd", SubDomain under "subdomain". Renaming a member leaves its key as it is,
  // while editing a key changes the JSON.
  static constexpr auto kList = std::make_tuple(
      F("proxy_name", &NewProxy::ProxyName), F("proxy_type", &NewProxy::ProxyType),
      F("use_encryption", &NewProxy::UseEncryption), F("use_compression", &NewProxy::UseCompression),
      F("group", &NewProxy::Group), F("group_key", &NewProxy::GroupKey), F("metas", &NewProxy::Metas),
      F("remote_port", &NewProxy::RemotePort), F("custom_domains", &NewProxy::CustomDomains),
      F("subdomain", &NewProxy::SubDomain), F("locations", &NewProxy::Locations),
      F("http_user", &NewProxy::HTTPUser), F("http_pwd", &NewProxy::HTTPPwd),
      F("host_header_rewrite", &NewProxy::HostHeaderRewrite), F("headers", &NewProxy::Headers),
      F("route_by_http_user", &NewProxy::RouteByHTTPUser), F("sk", &NewProxy::Sk),
      F("multiplexer", &NewProxy::Multiplexer));
};

template <>
struct Fields<NewProxyResp> {
  static constexpr auto kList =
      std::make_tuple(F("proxy_name", &NewProxyResp::ProxyName), F("remote_addr", &NewProxyResp::RemoteAddr),
                      F("error", &NewProxyResp::Error));
};

template <>
struct Fields<CloseProxy> {
  static constexpr auto kList = std::make_tuple(F("proxy_name", &CloseProxy::ProxyName));
};

template <>
struct Fields<NewWorkConn> {
  static constexpr auto kList =
      std::make_tuple(F("run_id", &NewWorkConn::RunID), F("privilege_key", &NewWorkConn::PrivilegeKey),
                      F("timestamp", &NewWorkConn::Timestamp));
};

template <>
struct Fields<ReqWorkConn> {
  // A record without fields still needs its specialization, because the primary template has no
  // definition. The empty tuple gives a walk over the rows nothing to visit.
  static constexpr auto kList = std::tuple<>{};
};

template <>
struct Fields<StartWorkConn> {
  static constexpr auto kList = std::make_tuple(
      F("proxy_name", &StartWorkConn::ProxyName), F("src_addr", &StartWorkConn::SrcAddr),
      F("dst_addr", &StartWorkConn::DstAddr), F("src_port", &StartWorkConn::SrcPort),
      F("dst_port", &StartWorkConn::DstPort), F("error", &StartWorkConn::Error));
};

template <>
struct Fields<NewVisitorConn> {
  // Row order is output order, so moving a row changes the bytes written even though the keys stay
  // the same.
  static constexpr auto kList = std::make_tuple(
      F("proxy_name", &NewVisitorConn::ProxyName), F("sign_key", &NewVisitorConn::SignKey),
      F("timestamp", &NewVisitorConn::Timestamp), F("use_encryption", &NewVisitorConn::UseEncryption),
      F("use_compression", &NewVisitorConn::UseCompression));
};

template <>
struct Fields<NewVisitorConnResp> {
  static constexpr auto kList =
      std::make_tuple(F("proxy_name", &NewVisitorConnResp::ProxyName), F("error", &NewVisitorConnResp::Error));
};

template <>
struct Fields<Ping> {
  static constexpr auto kList =
      std::make_tuple(F("privilege_key", &Ping::PrivilegeKey), F("timestamp", &Ping::Timestamp));
};

template <>
struct Fields<Pong> {
  static constexpr auto kList = std::make_tuple(F("error", &Pong::Error));
};

template <>
struct Fields<UDPPacket> {
  // This table uses one-letter keys: "c" holds Content, "l" LocalAddr and "r" RemoteAddr.
  static constexpr auto kList = std::make_tuple(F("c", &UDPPacket::Content), F("l", &UDPPacket::LocalAddr),
                                                F("r", &UDPPacket::RemoteAddr));
};

template <>
struct Fields<NatHoleVisitor> {
  static constexpr auto kList =
      std::make_tuple(F("proxy_name", &NatHoleVisitor::ProxyName), F("sign_key", &NatHoleVisitor::SignKey),
                      F("timestamp", &NatHoleVisitor::Timestamp));
};

template <>
struct Fields<NatHoleClient> {
  static constexpr auto kList =
      std::make_tuple(F("proxy_name", &NatHoleClient::ProxyName), F("sid", &NatHoleClient::Sid));
};

template <>
struct Fields<NatHoleResp> {
  static constexpr auto kList =
      std::make_tuple(F("sid", &NatHoleResp::Sid), F("visitor_addr", &NatHoleResp::VisitorAddr),
                      F("client_addr", &NatHoleResp::ClientAddr), F("error", &NatHoleResp::Error));
};

template <>
struct Fields<NatHoleClientDetectOK> {
  // Empty for the same reason as ReqWorkConn: the type has to be complete even with no rows.
  static constexpr auto kList = std::tuple<>{};
};

template <>
struct Fields<NatHoleSid> {
  // Keys belong to one record's table, so "sid" can also appear in NatHoleClient and NatHoleResp
  // without a clash.
  static constexpr auto kList = std::make_tuple(F("sid", &NatHoleSid::Sid));
};

}  // namespace kyr::engine::msg::detail
