// Serving one work connection of a TCP-family proxy: bandwidth limit, encryption,
// compression, PROXY protocol header, then a plug-in or the local service.
#pragma once

#include <memory>
#include <string>

#include "engine/config/proxy_conf.h"
#include "engine/plugin/plugin.h"
#include "engine/proxy/bandwidth_limiter.h"
#include "engine/proxy/proxy.h"

namespace kyr::engine::proxy {

// The limiter, encryption and compression layers over a work connection, in that order
// outwards; closing the result closes the work connection. Fails only when encryption
// cannot be set up.
Result<StreamPtr> WrapWorkConn(ConnPtr work_conn, const BandwidthLimiterPtr& limiter, bool use_encryption,
                               bool use_compression, std::string_view encryption_key);

// Owns `work_conn` from the call on; every failure ends in a log line and a closed work
// connection.
asio::awaitable<void> HandleTCPWorkConnection(ProxyContext ctx, config::LocalSvrConf local_info,
                                              std::shared_ptr<plugin::Plugin> proxy_plugin,
                                              config::BaseProxyConf base_info, BandwidthLimiterPtr limiter,
                                              ConnPtr work_conn, std::string encryption_key, msg::StartWorkConn m);

}  // namespace kyr::engine::proxy
