/*
 * Keeps the tables that the server's connections share: sessions by run id, claimed proxy names,
 * HTTP routes by host and xtcp proxies by name. One mutex guards them all together with the two
 * ports, and lookups return copies or owning pointers, so nothing refers into a table once the
 * lock is gone. Sessions are held weakly: the hub does not keep a client alive, and a found
 * route's control must still be locked and checked for null.
 */
#include "devserver/tunnel_hub.h"

#include <algorithm>
#include <cctype>

namespace kyr::devserver {

// "Web.Example:80" becomes "web.example" and "[::1]:80" becomes "::1". A bare "::1" has more than
// one colon, so it is taken as an address without a port and kept whole.
std::string NormalizeHost(std::string host) {
  // "[::1]:80" keeps its brackets' content; "name:80" loses the port.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    host = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else if (auto colon = host.find(':'); colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) {
    host.resize(colon);
  }
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  return host;
}

unsigned short TunnelHub::VhostHttpPort() const {
  std::lock_guard lock(mu_);
  return vhost_http_port_;
}

void TunnelHub::SetVhostHttpPort(unsigned short port) {
  std::lock_guard lock(mu_);
  vhost_http_port_ = port;
}

unsigned short TunnelHub::NatHolePort() const {
  std::lock_guard lock(mu_);
  return nat_hole_port_;
}

void TunnelHub::SetNatHolePort(unsigned short port) {
  std::lock_guard lock(mu_);
  nat_hole_port_ = port;
}

// The replaced session is only returned, not closed: its Close calls RemoveControl, which needs
// the lock held here.
std::shared_ptr<ControlSession> TunnelHub::AddControl(const std::string& run_id,
                                                      std::shared_ptr<ControlSession> control) {
  std::lock_guard lock(mu_);
  auto& slot = controls_[run_id];
  auto old = slot.lock();
  slot = control;
  return old;
}

void TunnelHub::RemoveControl(const std::string& run_id, const ControlSession* control) {
  std::lock_guard lock(mu_);
  auto it = controls_.find(run_id);
  if (it == controls_.end()) return;
  auto current = it->second.lock();
  // After a second login under the same run id, the old session's Close arrives here late; the
  // pointer comparison keeps it from erasing its successor. Expired entries go as well.
  if (!current || current.get() == control) controls_.erase(it);
}

std::shared_ptr<ControlSession> TunnelHub::FindControl(const std::string& run_id) const {
  std::lock_guard lock(mu_);
  auto it = controls_.find(run_id);
  return it == controls_.end() ? nullptr : it->second.lock();
}

// A snapshot of the live sessions, so that callers can close them without the hub's lock, which
// Close takes itself.
std::vector<std::shared_ptr<ControlSession>> TunnelHub::Controls() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<ControlSession>> out;
  for (const auto& [id, weak] : controls_) {
    if (auto c = weak.lock()) out.push_back(std::move(c));
  }
  return out;
}

bool TunnelHub::ClaimProxyName(const std::string& name) {
  std::lock_guard lock(mu_);
  // emplace inserts only when the key is absent, so check and claim are one step under the lock.
  return proxy_names_.emplace(name, true).second;
}

void TunnelHub::ReleaseProxyName(const std::string& name) {
  std::lock_guard lock(mu_);
  proxy_names_.erase(name);
}

Result<void> TunnelHub::AddHttpRoutes(const std::vector<std::string>& hosts, const HttpRoute& route) {
  std::lock_guard lock(mu_);
  // Checks every host before adding the first, under one lock, so a conflict leaves the table
  // untouched. Two hosts of one list that normalize alike do not conflict; they share an entry.
  for (const auto& host : hosts) {
    if (http_routes_.contains(NormalizeHost(host))) return Fail("router config conflict: " + host);
  }
  for (const auto& host : hosts) http_routes_[NormalizeHost(host)] = route;
  return {};
}

void TunnelHub::RemoveHttpRoutes(const std::vector<std::string>& hosts) {
  std::lock_guard lock(mu_);
  for (const auto& host : hosts) http_routes_.erase(NormalizeHost(host));
}

std::optional<HttpRoute> TunnelHub::FindHttpRoute(const std::string& host) const {
  std::lock_guard lock(mu_);
  auto it = http_routes_.find(NormalizeHost(host));
  if (it == http_routes_.end()) return std::nullopt;
  return it->second;
}

void TunnelHub::AddXtcpProxy(const HttpRoute& route) {
  std::lock_guard lock(mu_);
  // Overwrites an entry of the same name; registerProxy claims the name beforehand, which keeps
  // two clients from meeting here.
  xtcp_proxies_[route.proxy.ProxyName] = route;
}

void TunnelHub::RemoveXtcpProxy(const std::string& name) {
  std::lock_guard lock(mu_);
  xtcp_proxies_.erase(name);
}

std::optional<HttpRoute> TunnelHub::FindXtcpProxy(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = xtcp_proxies_.find(name);
  if (it == xtcp_proxies_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kyr::devserver
