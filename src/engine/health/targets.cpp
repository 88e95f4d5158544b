#include "engine/health/targets.h"

#include "engine/net/dial.h"

namespace kyr::engine::health {

CheckTargets HealthCheckTargets(const config::BaseProxyConf& cfg) {
  if (!cfg.Plugin.empty()) return {cfg.HealthCheckAddr, cfg.HealthCheckURL};
  // An IPv6 local address is bracketed for the TCP target too, or it could not be dialled.
  std::string host_port = net::JoinHostPort(cfg.LocalIP, static_cast<std::uint16_t>(cfg.LocalPort));
  CheckTargets out{host_port, cfg.HealthCheckURL};
  if (!cfg.HealthCheckURL.empty()) {
    out.url = "http://" + host_port;
    if (!cfg.HealthCheckURL.starts_with('/')) out.url += "/";
    out.url += cfg.HealthCheckURL;
  }
  return out;
}

}  // namespace kyr::engine::health
