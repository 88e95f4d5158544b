// The work connection of an "xtcp" proxy: instead of carrying the visitor's bytes, it tells us
// the id of a hole to punch. We meet the visitor through the tunnel server's UDP port, punch a
// path to it from one local UDP socket, and then serve one stream of a yamux session that runs
// over KCP on that socket, as any TCP-family work connection is served.
//
// One socket does the whole exchange (server question, punch, visitor's answer and KCP), so the
// address the server saw is the address the visitor reaches, without SO_REUSEADDR tricks.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "engine/config/proxy_conf.h"
#include "engine/plugin/plugin.h"
#include "engine/proxy/bandwidth_limiter.h"
#include "engine/proxy/proxy.h"

namespace kyr::engine::proxy {

struct XtcpHoleSettings {
  std::string server_addr;  // the tunnel server's host
  int server_udp_port = 0;  // its UDP port, announced at login
  std::string proxy_name;
  std::string secret_key;  // the proxy's Sk: also the key of the stream's encryption
  // How long each step may wait.
  std::chrono::milliseconds sid_timeout{10000};           // NatHoleSid on the work connection
  std::chrono::milliseconds server_answer_timeout{5000};  // NatHoleResp from the server
  std::chrono::milliseconds visitor_timeout{8000};        // the visitor's first datagram
  std::chrono::milliseconds stream_timeout{10000};        // the visitor's stream over KCP
};

// Owns `work_conn`: every failure is logged and ends the attempt, and the work connection is
// closed when the attempt ends.
asio::awaitable<void> HandleXTCPWorkConnection(ProxyContext ctx, XtcpHoleSettings settings,
                                               config::LocalSvrConf local_info,
                                               std::shared_ptr<plugin::Plugin> proxy_plugin,
                                               config::BaseProxyConf base_info, BandwidthLimiterPtr limiter,
                                               ConnPtr work_conn, msg::StartWorkConn start);

}  // namespace kyr::engine::proxy
