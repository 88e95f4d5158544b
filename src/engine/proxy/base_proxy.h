// What every proxy object of one proxy shares.
#pragma once

#include "engine/proxy/bandwidth_limiter.h"
#include "engine/proxy/proxy.h"

namespace kyr::engine::proxy {

struct BaseProxy {
  config::ClientCommonConf client_cfg;
  int server_udp_port = 0;
  BandwidthLimiterPtr limiter;  // null: no limit
  ProxyContext ctx;
};

}  // namespace kyr::engine::proxy
