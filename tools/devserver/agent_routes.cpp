/*
 * Works out which host names belong to an agent's web proxy by rebuilding the proxy name from the
 * agent record and, on a match, collecting hosts from its enabled web endpoints.
 */
#include "devserver/agent_routes.h"

#include <algorithm>

namespace kyr::devserver {
namespace {

std::string text(const nlohmann::json& object, const char* key) {
  // The contains test must come first, because [] on a const object needs the key to exist.
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return "";
  return object[key].get<std::string>();
}

}  // namespace

std::vector<std::string> AgentHttpHosts(const nlohmann::json& agent, const std::string& proxy_name) {
  std::vector<std::string> hosts;
  if (!agent.is_object()) return hosts;
  if (proxy_name != text(agent, "email") + "+" + text(agent, "id") + "+" + text(agent, "name") + "+http") return hosts;
  const auto& endpoints = agent.contains("endpoints") ? agent["endpoints"] : nlohmann::json();
  if (!endpoints.is_object()) return hosts;
  for (const auto& [name, endpoint] : endpoints.items()) {
    if (!endpoint.is_object() || !endpoint.value("enabled", false)) continue;
    const std::string type = text(endpoint, "type");
    if (type != "http" && type != "https" && type != "http_https") continue;
    const auto& wan = endpoint.contains("wan") ? endpoint["wan"] : nlohmann::json();
    const std::string sub = text(wan, "subDomain"), domain = text(wan, "domain");
    // An empty or "@" subdomain means the bare domain; "app" with "example.com" gives
    // "app.example.com".
    std::string host = sub.empty() || sub == "@" ? domain : sub + "." + domain;
    // Two endpoints can share one host, which is listed once.
    if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
  }
  return hosts;
}

}  // namespace kyr::devserver
