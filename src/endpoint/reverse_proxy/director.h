// How a public request becomes the request sent to the LAN service.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "endpoint/http/request.h"
#include "endpoint/reverse_proxy/lan_target.h"

namespace kyr::endpoint::reverse_proxy {

// Header name to rule value, as configured for the agent and for each endpoint.
using HeaderRules = std::map<std::string, std::string>;
// Applies one rule set to the request about to be forwarded.
using HeaderRulesApplier = std::function<void(http::Request& out, const HeaderRules& rules)>;

// The target's path and the request's path with exactly one "/" between them.
std::string JoinUrlPath(std::string_view base, std::string_view path);
// The target's query and the request's, joined by "&" when both are present.
std::string JoinQuery(std::string_view base, std::string_view query);

// The value of "Upgrade" when the request asks to switch protocols, else empty.
std::string UpgradeType(const http::bhttp::fields& fields);

// Adds the fields of `from` that are not hop-by-hop (the fixed list and those named by its
// "Connection" fields) to `to`.
void CopyEndToEnd(const http::bhttp::fields& from, http::bhttp::fields& to);
// The same, taking the fields out of `from` rather than copying them when `to` is empty.
void MoveEndToEnd(http::bhttp::fields& from, http::bhttp::fields& to);

// Replaces every "X-Forwarded-*" field by one "X-Forwarded-For" holding the client address
// the tunnel server reported in "X-Real-Ip" (empty when it reported none).
void ReplaceForwardedHeaders(http::bhttp::fields& fields);

// How the forwarded request names the client.
enum class Forwarding {
  // The agent's endpoints: every "X-Forwarded-*" field gives way to one "X-Forwarded-For"
  // holding "X-Real-Ip" (see ReplaceForwardedHeaders).
  kFromRealIp,
  // A plain proxy: the address of the client connection is appended to "X-Forwarded-For".
  kAppendClient,
};

// Appends to `out` the head of the request for the LAN service made from the public request
// `req`: target URL joined with the request's, header rules (global, then the endpoint's),
// hop-by-hop fields left out (an upgrade kept), forwarding fields set, and the body's framing.
// The Host field stays the public one unless a rule sets it; an empty Host becomes the
// target's. `req` itself is left as it is. Gives the protocol the request asks to switch to,
// or "" when it asks for none.
std::string DirectRequest(std::string& out, const http::Request& req, const LanTarget& target,
                          const HeaderRulesApplier& apply, const HeaderRules& global_rules,
                          const HeaderRules& endpoint_rules, Forwarding forwarding = Forwarding::kFromRealIp);

}  // namespace kyr::endpoint::reverse_proxy
