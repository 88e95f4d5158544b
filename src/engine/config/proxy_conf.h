// Configuration of one published service (a "proxy"): the shared base and one record per
// proxy type. Maps and lists that may be absent are optional, because an absent map and an
// empty one are different configurations.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/config/bandwidth_quantity.h"
#include "engine/msg/message.h"

namespace kyr::engine::config {

using OptionalStringMap = std::optional<std::map<std::string, std::string>>;
using OptionalStringList = std::optional<std::vector<std::string>>;

// The local service behind the proxy, or the plug-in that serves it instead.
struct LocalSvrConf {
  std::string LocalIP;
  int LocalPort = 0;
  std::string Plugin;
  OptionalStringMap PluginParams;
  friend bool operator==(const LocalSvrConf&, const LocalSvrConf&) = default;
};

struct HealthCheckConf {
  std::string HealthCheckType;
  int HealthCheckTimeoutS = 0;
  int HealthCheckMaxFailed = 0;
  int HealthCheckIntervalS = 0;
  std::string HealthCheckURL;
  std::string HealthCheckAddr;
  friend bool operator==(const HealthCheckConf&, const HealthCheckConf&) = default;
};

struct DomainConf {
  OptionalStringList CustomDomains;
  std::string SubDomain;
  friend bool operator==(const DomainConf&, const DomainConf&) = default;
};

struct BaseProxyConf : LocalSvrConf, HealthCheckConf {
  std::string ProxyName;
  std::string ProxyType;
  bool UseEncryption = false;
  bool UseCompression = false;
  std::string Group;
  std::string GroupKey;
  std::string ProxyProtocolVersion;
  BandwidthQuantity BandwidthLimit;
  OptionalStringMap Metas;
};

// A proxy configuration of any type. Values are built once and then only read.
class ProxyConf {
 public:
  virtual ~ProxyConf() = default;
  // The first error that makes the configuration unusable, if any.
  virtual Result<void> CheckForCli() const = 0;
  // Equal in every field that matters to the server or to serving connections; a different
  // concrete type is never equal.
  virtual bool Compare(const ProxyConf& other) const = 0;
  virtual const BaseProxyConf& GetBaseInfo() const = 0;
  virtual BaseProxyConf& GetBaseInfo() = 0;
  // Fills the registration message; settings that stay on the client are not copied.
  virtual void MarshalToMsg(msg::NewProxy& message) const = 0;
};

// The parts every concrete record shares.
template <typename Self>
class ProxyConfOf : public ProxyConf, public BaseProxyConf {
 public:
  const BaseProxyConf& GetBaseInfo() const final { return *this; }
  BaseProxyConf& GetBaseInfo() final { return *this; }
  bool Compare(const ProxyConf& other) const final {
    const auto* same = dynamic_cast<const Self*>(&other);
    return same != nullptr && static_cast<const Self&>(*this).compareOwn(*same);
  }
};

struct TCPProxyConf final : ProxyConfOf<TCPProxyConf> {
  int RemotePort = 0;
  Result<void> CheckForCli() const override;
  void MarshalToMsg(msg::NewProxy& message) const override;
  bool compareOwn(const TCPProxyConf& other) const;
};

struct UDPProxyConf final : ProxyConfOf<UDPProxyConf> {
  int RemotePort = 0;
  Result<void> CheckForCli() const override;
  void MarshalToMsg(msg::NewProxy& message) const override;
  bool compareOwn(const UDPProxyConf& other) const;
};

struct HTTPProxyConf final : ProxyConfOf<HTTPProxyConf>, DomainConf {
  OptionalStringList Locations;
  std::string HTTPUser;
  std::string HTTPPwd;
  std::string HostHeaderRewrite;
  OptionalStringMap Headers;
  std::string RouteByHTTPUser;
  Result<void> CheckForCli() const override;
  void MarshalToMsg(msg::NewProxy& message) const override;
  bool compareOwn(const HTTPProxyConf& other) const;
};

struct HTTPSProxyConf final : ProxyConfOf<HTTPSProxyConf>, DomainConf {
  Result<void> CheckForCli() const override;
  void MarshalToMsg(msg::NewProxy& message) const override;
  bool compareOwn(const HTTPSProxyConf& other) const;
};

struct TCPMuxProxyConf final : ProxyConfOf<TCPMuxProxyConf>, DomainConf {
  std::string RouteByHTTPUser;
  std::string Multiplexer;
  Result<void> CheckForCli() const override;
  void MarshalToMsg(msg::NewProxy& message) const override;
  bool compareOwn(const TCPMuxProxyConf& other) const;
};

// "stcp", "xtcp" and "sudp": reached by visitors that present the secret key.
template <typename Self>
struct SecretProxyConf : ProxyConfOf<Self> {
  std::string Role;
  std::string Sk;
  Result<void> CheckForCli() const override;
  void MarshalToMsg(msg::NewProxy& message) const override;
  bool compareOwn(const Self& other) const;
};

struct STCPProxyConf final : SecretProxyConf<STCPProxyConf> {};
struct XTCPProxyConf final : SecretProxyConf<XTCPProxyConf> {};
struct SUDPProxyConf final : SecretProxyConf<SUDPProxyConf> {};

// A new configuration of the named type with local address 127.0.0.1 (and role "server" for
// the secret types); null for a type name that does not exist.
std::unique_ptr<ProxyConf> DefaultProxyConf(std::string_view proxy_type);

// Proxy configurations by proxy name, as handed to the tunnel service.
using ProxyConfMap = std::map<std::string, std::shared_ptr<const ProxyConf>>;

}  // namespace kyr::engine::config
