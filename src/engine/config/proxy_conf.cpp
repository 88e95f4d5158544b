/*
 * Validates, compares and marshals the settings of each proxy kind, and creates defaults by type
 * name. Helpers treat the base and domain members, and each kind adds its own: checks run from the
 * base outwards and stop at the first error, while marshalling copies members one by one into the
 * message. Comparison and marshalling list their members by hand, so a new member is ignored by
 * both until it is added there.
 */
#include "engine/config/proxy_conf.h"

namespace kyr::engine::config {
namespace {

// Bandwidth limits compare by byte count, so changing "1024KB" to "1MB" is no difference. Metas
// compares as an optional: absent and empty differ here, although marshalBase sends both as an
// empty map. The casts select the comparison of each embedded part.
bool compareBase(const BaseProxyConf& a, const BaseProxyConf& b) {
  return a.ProxyName == b.ProxyName && a.ProxyType == b.ProxyType && a.UseEncryption == b.UseEncryption &&
         a.UseCompression == b.UseCompression && a.Group == b.Group && a.GroupKey == b.GroupKey &&
         a.ProxyProtocolVersion == b.ProxyProtocolVersion && a.BandwidthLimit.Equal(b.BandwidthLimit) &&
         a.Metas == b.Metas && static_cast<const LocalSvrConf&>(a) == static_cast<const LocalSvrConf&>(b) &&
         static_cast<const HealthCheckConf&>(a) == static_cast<const HealthCheckConf&>(b);
}

// The bandwidth limit, proxy protocol version, local address and health check settings are not
// copied into the message here.
void marshalBase(const BaseProxyConf& c, msg::NewProxy& m) {
  m.ProxyName = c.ProxyName;
  m.ProxyType = c.ProxyType;
  m.UseEncryption = c.UseEncryption;
  m.UseCompression = c.UseCompression;
  m.Group = c.Group;
  m.GroupKey = c.GroupKey;
  m.Metas = c.Metas.value_or(msg::StringMap{});
}

void marshalDomain(const DomainConf& c, msg::NewProxy& m) {
  m.CustomDomains = c.CustomDomains.value_or(msg::StringList{});
  m.SubDomain = c.SubDomain;
}

Result<void> checkBase(const BaseProxyConf& c) {
  const std::string& version = c.ProxyProtocolVersion;
  // An empty version is accepted, as the setting is optional.
  if (!version.empty() && version != "v1" && version != "v2") {
    return Fail("no support proxy protocol version: " + version);
  }
  // A plugin takes the place of the local address, so with one set neither the address nor the
  // port is checked.
  if (c.Plugin.empty()) {
    if (c.LocalIP.empty()) return Fail("local ip or plugin is required");
    if (c.LocalPort <= 0) return Fail("error local_port");
  }
  if (!c.HealthCheckType.empty()) {
    if (c.HealthCheckType != "tcp" && c.HealthCheckType != "http") return Fail("unsupport health check type");
    // Only "http" needs a URL; a "tcp" check passes without one.
    if (c.HealthCheckType == "http" && c.HealthCheckURL.empty()) {
      return Fail("health_check_url is required for health check type 'http'");
    }
  }
  return {};
}

Result<void> checkDomain(const DomainConf& c) {
  // A list that is present but empty counts as no custom domain, so a subdomain is then required.
  // Setting both is allowed.
  bool has_custom = c.CustomDomains.has_value() && !c.CustomDomains->empty();
  if (!has_custom && c.SubDomain.empty()) return Fail("custom_domains and subdomain should set at least one of them");
  return {};
}

}  // namespace

Result<void> TCPProxyConf::CheckForCli() const { return checkBase(*this); }
void TCPProxyConf::MarshalToMsg(msg::NewProxy& m) const {
  marshalBase(*this, m);
  m.RemotePort = RemotePort;
}
bool TCPProxyConf::compareOwn(const TCPProxyConf& o) const { return compareBase(*this, o) && RemotePort == o.RemotePort; }

Result<void> UDPProxyConf::CheckForCli() const { return checkBase(*this); }
void UDPProxyConf::MarshalToMsg(msg::NewProxy& m) const {
  marshalBase(*this, m);
  m.RemotePort = RemotePort;
}
bool UDPProxyConf::compareOwn(const UDPProxyConf& o) const { return compareBase(*this, o) && RemotePort == o.RemotePort; }

Result<void> HTTPProxyConf::CheckForCli() const {
  // The base goes first, so when base and domain settings are both wrong the base error is the one
  // reported.
  if (auto r = checkBase(*this); !r) return r;
  return checkDomain(*this);
}
void HTTPProxyConf::MarshalToMsg(msg::NewProxy& m) const {
  marshalBase(*this, m);
  marshalDomain(*this, m);
  // An absent list is sent as an empty one, so the receiver cannot tell the two apart.
  m.Locations = Locations.value_or(msg::StringList{});
  m.HostHeaderRewrite = HostHeaderRewrite;
  m.HTTPUser = HTTPUser;
  m.HTTPPwd = HTTPPwd;
  m.Headers = Headers.value_or(msg::StringMap{});
  m.RouteByHTTPUser = RouteByHTTPUser;
}
// Locations and Headers compare as optionals, so going from absent to empty counts as a change
// even though the message stays the same.
bool HTTPProxyConf::compareOwn(const HTTPProxyConf& o) const {
  return compareBase(*this, o) && static_cast<const DomainConf&>(*this) == static_cast<const DomainConf&>(o) &&
         Locations == o.Locations && HTTPUser == o.HTTPUser && HTTPPwd == o.HTTPPwd &&
         HostHeaderRewrite == o.HostHeaderRewrite && RouteByHTTPUser == o.RouteByHTTPUser && Headers == o.Headers;
}

Result<void> HTTPSProxyConf::CheckForCli() const {
  if (auto r = checkBase(*this); !r) return r;
  return checkDomain(*this);
}
void HTTPSProxyConf::MarshalToMsg(msg::NewProxy& m) const {
  marshalBase(*this, m);
  marshalDomain(*this, m);
}
bool HTTPSProxyConf::compareOwn(const HTTPSProxyConf& o) const {
  return compareBase(*this, o) && static_cast<const DomainConf&>(*this) == static_cast<const DomainConf&>(o);
}

Result<void> TCPMuxProxyConf::CheckForCli() const {
  if (auto r = checkBase(*this); !r) return r;
  if (auto r = checkDomain(*this); !r) return r;
  // The name must match exactly, so leaving the multiplexer empty is an error too.
  if (Multiplexer != "httpconnect") return Fail("parse conf error: incorrect multiplexer [" + Multiplexer + "]");
  return {};
}
void TCPMuxProxyConf::MarshalToMsg(msg::NewProxy& m) const {
  marshalBase(*this, m);
  marshalDomain(*this, m);
  m.Multiplexer = Multiplexer;
  m.RouteByHTTPUser = RouteByHTTPUser;
}
bool TCPMuxProxyConf::compareOwn(const TCPMuxProxyConf& o) const {
  return compareBase(*this, o) && static_cast<const DomainConf&>(*this) == static_cast<const DomainConf&>(o) &&
         Multiplexer == o.Multiplexer && RouteByHTTPUser == o.RouteByHTTPUser;
}

// One body serves the three secret kinds; Self lets compareOwn take the concrete type, so each
// kind is compared with its own.
template <typename Self>
Result<void> SecretProxyConf<Self>::CheckForCli() const {
  if (auto r = checkBase(*this); !r) return r;
  // makeDefault presets this role for kinds that have one, so a default object passes this test
  // unless the role is changed.
  if (Role != "server") return Fail("role should be 'server'");
  return {};
}
template <typename Self>
void SecretProxyConf<Self>::MarshalToMsg(msg::NewProxy& m) const {
  marshalBase(*this, m);
  m.Sk = Sk;
}
template <typename Self>
bool SecretProxyConf<Self>::compareOwn(const Self& o) const {
  return compareBase(*this, o) && Role == o.Role && Sk == o.Sk;
}

// The member definitions above are in this source file, so other sources link against these
// instantiations. A further secret kind needs its own line here, or its members will be undefined
// at link time.
template struct SecretProxyConf<STCPProxyConf>;
template struct SecretProxyConf<XTCPProxyConf>;
template struct SecretProxyConf<SUDPProxyConf>;

namespace {
template <typename T>
std::unique_ptr<ProxyConf> makeDefault(std::string_view type) {
  auto conf = std::make_unique<T>();
  conf->ProxyType = std::string(type);
  // Satisfies the address test in checkBase for a proxy without a plugin, unless the address is
  // cleared later.
  conf->LocalIP = "127.0.0.1";
  // The requires expression is false for a kind without a Role member, and the assignment is then
  // not compiled for it.
  if constexpr (requires { conf->Role; }) conf->Role = "server";
  return conf;
}
}  // namespace

// Names match exactly and in lower case. An unknown type yields null rather than an error, so the
// caller has to test the result before using it.
std::unique_ptr<ProxyConf> DefaultProxyConf(std::string_view type) {
  if (type == "tcp") return makeDefault<TCPProxyConf>(type);
  if (type == "udp") return makeDefault<UDPProxyConf>(type);
  if (type == "http") return makeDefault<HTTPProxyConf>(type);
  if (type == "https") return makeDefault<HTTPSProxyConf>(type);
  if (type == "tcpmux") return makeDefault<TCPMuxProxyConf>(type);
  if (type == "stcp") return makeDefault<STCPProxyConf>(type);
  if (type == "xtcp") return makeDefault<XTCPProxyConf>(type);
  if (type == "sudp") return makeDefault<SUDPProxyConf>(type);
  return nullptr;
}

}  // namespace kyr::engine::config
