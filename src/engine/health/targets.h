// Where a proxy's health check probes its local service.
#pragma once

#include <string>

#include "engine/config/proxy_conf.h"

namespace kyr::engine::health {

struct CheckTargets {
  std::string addr;  // host:port of a TCP check; empty: every TCP check succeeds
  std::string url;   // URL of an HTTP check
};

// A proxy served by its local service is probed there: the TCP target is the local address and
// port, and a configured URL path becomes a URL on that address. A proxy served by a plug-in
// keeps the targets its configuration was built with.
CheckTargets HealthCheckTargets(const config::BaseProxyConf& cfg);

}  // namespace kyr::engine::health
