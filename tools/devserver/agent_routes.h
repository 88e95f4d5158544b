// The host names the hosted side routes to an agent started from its console record. The
// agent registers one "http" proxy for all its web endpoints but names only one domain in it;
// the console knows the others and has the tunnel server route them to that proxy too.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kyr::devserver {

// The full domains of the enabled "http", "https" and "http_https" endpoints of `agent` (an
// agent record as the console serves it) when `proxy_name` is that agent's web proxy
// ("<email>+<id>+<name>+http"); otherwise none.
std::vector<std::string> AgentHttpHosts(const nlohmann::json& agent, const std::string& proxy_name);

}  // namespace kyr::devserver
