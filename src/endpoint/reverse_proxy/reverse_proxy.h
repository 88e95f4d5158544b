// The base handler of an endpoint whose LAN address is an "http" or "https" URL: forwards
// every request to the LAN service and streams the answer back, including protocol switches
// such as WebSocket.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "endpoint/http/handler.h"
#include "endpoint/reverse_proxy/director.h"
#include "endpoint/reverse_proxy/lan_target.h"

namespace kyr::endpoint::reverse_proxy {

// The agent's own addresses, sent with every proxied answer.
struct AgentAddresses {
  std::string wan_ip;
  std::string lan_ip;
};

// Fields the agent adds to answers of the LAN service and of the file browser.
inline constexpr std::string_view kAgentWanIpHeader = "Keloway-Agent-Wan-Ip";
inline constexpr std::string_view kAgentLanIpHeader = "Keloway-Agent-Lan-Ip";

struct ReverseProxyOptions {
  bool insecure = false;              // skip verification of the LAN service's certificate
  HeaderRules global_headers;         // the agent's rules, applied first
  HeaderRules local_headers;          // the endpoint's rules
  HeaderRulesApplier apply_rules;     // how a rule set changes a request
  AgentAddresses addresses;
  // Off for a plain proxy (towards an OAuth2 proxy server): no agent address fields in
  // answers, and the client address appended to "X-Forwarded-For" instead of "X-Real-Ip".
  bool agent_fields = true;
  // Receives "http: proxy error: ..." lines; standard error with a time stamp when empty.
  std::function<void(std::string_view line)> error_log;
};

// A reverse proxy to `target` (an "http" or "https" URL with an optional base path).
Result<http::HandlerPtr> GetReverseProxy(std::string_view target, ReverseProxyOptions options);

}  // namespace kyr::endpoint::reverse_proxy
