// What every connection of the tunnel server shares: the settings, the TLS context, the fault
// switches, the log, and the tables of logged-in clients, proxy names and HTTP host routes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/asio.h"
#include "common/result.h"
#include "devserver/tunnel_faults.h"
#include "devserver/tunnel_log.h"
#include "engine/msg/message.h"

namespace kyr::devserver {

// The privilege key the server accepts when none is configured; for development only.
inline constexpr const char* kDevTunnelToken = "keloway-dev-token";

struct TunnelOptions {
  std::string listen = "127.0.0.1";
  unsigned short tunnel_port = 0;      // 0 = chosen by the system
  unsigned short vhost_http_port = 0;  // 0 = chosen by the system
  unsigned short vhost_https_port = 0; // 0 = chosen by the system
  std::string token = kDevTunnelToken;
  // "http" proxies with a subdomain are served as <subdomain>.<subdomain_host>; empty = off.
  std::string subdomain_host;
  // How long a public connection waits for the client to open a work connection.
  std::chrono::milliseconds work_conn_timeout{10000};
  // More host names an "http" proxy is reached by, besides its own (the console's routes).
  std::function<std::vector<std::string>(const engine::msg::NewProxy&)> extra_http_hosts;
  // KCP sessions on the UDP port of the same number as the tunnel port.
  bool kcp = true;
  // The UDP port where visitors and clients of "xtcp" proxies meet, announced at login.
  bool nat_hole = true;
  unsigned short nat_hole_port = 0;  // 0 = chosen by the system
};

class ControlSession;

// Where an HTTP host name, or the name of an "xtcp" proxy, leads.
struct HttpRoute {
  engine::msg::NewProxy proxy;
  std::weak_ptr<ControlSession> control;
};

class TunnelHub {
 public:
  TunnelHub(asio::any_io_executor ex, TunnelOptions options, std::shared_ptr<asio::ssl::context> tls,
            FaultSwitches& faults, TunnelLog& log)
      : ex_(std::move(ex)), options_(std::move(options)), tls_(std::move(tls)), faults_(faults), log_(log) {}

  const asio::any_io_executor& Executor() const { return ex_; }
  const TunnelOptions& Options() const { return options_; }
  const std::shared_ptr<asio::ssl::context>& Tls() const { return tls_; }
  TunnelFaults Faults() const { return faults_.Get(); }
  TunnelLog& Log() { return log_; }
  unsigned short VhostHttpPort() const;
  void SetVhostHttpPort(unsigned short port);
  // 0 while no UDP port meets "xtcp" visitors.
  unsigned short NatHolePort() const;
  void SetNatHolePort(unsigned short port);

  // Registers a logged-in client under its run id and gives the one it replaces, if any.
  std::shared_ptr<ControlSession> AddControl(const std::string& run_id, std::shared_ptr<ControlSession> control);
  // Forgets `control` if it is still the one registered under `run_id`.
  void RemoveControl(const std::string& run_id, const ControlSession* control);
  std::shared_ptr<ControlSession> FindControl(const std::string& run_id) const;
  std::vector<std::shared_ptr<ControlSession>> Controls() const;

  // Proxy names are unique across all clients.
  bool ClaimProxyName(const std::string& name);
  void ReleaseProxyName(const std::string& name);

  // Host names are compared without case and without a port. Fails without adding any when one
  // is taken already.
  Result<void> AddHttpRoutes(const std::vector<std::string>& hosts, const HttpRoute& route);
  void RemoveHttpRoutes(const std::vector<std::string>& hosts);
  std::optional<HttpRoute> FindHttpRoute(const std::string& host) const;

  // "xtcp" proxies by name, for the visitors that ask for them.
  void AddXtcpProxy(const HttpRoute& route);
  void RemoveXtcpProxy(const std::string& name);
  std::optional<HttpRoute> FindXtcpProxy(const std::string& name) const;

 private:
  const asio::any_io_executor ex_;
  const TunnelOptions options_;
  const std::shared_ptr<asio::ssl::context> tls_;
  FaultSwitches& faults_;
  TunnelLog& log_;

  mutable std::mutex mu_;
  unsigned short vhost_http_port_ = 0;
  unsigned short nat_hole_port_ = 0;
  std::map<std::string, std::weak_ptr<ControlSession>> controls_;
  std::map<std::string, bool> proxy_names_;
  std::map<std::string, HttpRoute> http_routes_;
  std::map<std::string, HttpRoute> xtcp_proxies_;
};

// Lower case, port removed: the key of the HTTP route table.
std::string NormalizeHost(std::string host);

}  // namespace kyr::devserver
