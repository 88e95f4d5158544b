/*
 * Builds one tunnel client configuration from an agent record. GetVeskcConfig asks its sources for
 * the record, the plan, the login metadata and the local API address, in that order, and gives
 * back the first error it meets. The helpers then make the proxies: a "tcp" one for the agent API,
 * at most one "http" one, and at most one "tcp" one for the end-to-end endpoints. The proxies are
 * keyed by proxyName, so two of the same kind fall on one key. The record is moved into the result
 * last, because the steps before it still read from it.
 */
#include "agent/veskc_config.h"

#include "console/custom_map.h"
#include "endpoint/plugins/plugin_config.h"

namespace kyr::agent {
namespace {

namespace config = engine::config;
namespace plugins = endpoint::plugins;

// The match is exact and case-sensitive. "end2end" is left out because
// getEnd2EndEncryptionEndpointConfig gathers those endpoints itself.
bool isHttpFamily(const console::Endpoint& endpoint) {
  return endpoint.Type == "http" || endpoint.Type == "https" || endpoint.Type == "http_https";
}

// The console answers JSON null when it holds no record for the credentials, which decodes to
// a record without identity.
bool isAbsent(const console::Agent& agent) { return agent.ID.empty() && agent.Name.empty(); }

// Null stands for "no headers". Otherwise the plug-in record gets its own copy, independent of the
// agent record.
std::shared_ptr<console::CustomStringMap> globalHeaders(const console::Agent& agent) {
  if (agent.GlobalHeaders.empty()) return nullptr;
  return std::make_shared<console::CustomStringMap>(agent.GlobalHeaders);
}

// Reads agent.Server without a check, so the caller must have ruled out null first, as
// GetVeskcConfig does. Unlike the endpoint proxies, this one gets no limit from the plan's
// bandwidth.
Result<std::shared_ptr<config::TCPProxyConf>> agentApiProxy(const console::Agent& agent,
                                                             const std::pair<std::string, int>& local) {
  auto port = agent.Server->RemotePorts.find("agent");
  if (port == agent.Server->RemotePorts.end()) return Fail("agent remote port not assigned");
  auto proxy = newProxyConf<config::TCPProxyConf>("tcp");
  proxy->ProxyName = proxyName(agent, "agent");
  proxy->LocalIP = local.first;
  proxy->LocalPort = local.second;
  proxy->RemotePort = port->second;
  return proxy;
}

}  // namespace

std::string proxyName(const console::Agent& agent, std::string_view kind) {
  return agent.Email + "+" + agent.ID + "+" + agent.Name + "+" + std::string(kind);
}

config::ClientCommonConf newClientCommonConf(std::string server_addr, int server_port, std::string token,
                                             std::string log_level, std::map<std::string, std::string> metas) {
  // Starts from the engine's defaults, so a field not set below keeps its default value.
  config::ClientCommonConf conf = config::GetDefaultClientConf();
  conf.ServerAddr = std::move(server_addr);
  conf.ServerPort = server_port;
  conf.TLSEnable = true;
  conf.DisableLogColor = true;
  conf.LogLevel = std::move(log_level);
  conf.AuthenticationMethod = "token";
  conf.Token = std::move(token);
  conf.Metas = std::move(metas);
  return conf;
}

config::BandwidthQuantity getBandwidthLimit(std::string_view bandwidth) {
  // A blank text parses to "no limit", which is not what an unreadable plan should grant.
  if (bandwidth.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos) {
    // A text the parser refuses falls through to the same 512KB as a blank one.
    if (auto quantity = config::NewBandwidthQuantity(bandwidth)) return *quantity;
  }
  // The result is dereferenced unchecked, so a new fallback must be a text that
  // NewBandwidthQuantity accepts.
  return *config::NewBandwidthQuantity("512KB");
}

Result<std::shared_ptr<config::HTTPProxyConf>> getHttpsEndpointConfig(std::string_view bandwidth,
                                                                       const console::Agent& agent,
                                                                       const std::string& endpoint_name,
                                                                       console::Endpoint endpoint) {
  auto proxy = newProxyConf<config::HTTPProxyConf>("http");
  proxy->ProxyName = proxyName(agent, "http");
  proxy->BandwidthLimit = getBandwidthLimit(bandwidth);
  proxy->CustomDomains = std::vector<std::string>{endpoint.GetFullDomain()};
  // "https" turns both flags on; "http" and "http_https" leave both off.
  proxy->UseEncryption = proxy->UseCompression = endpoint.Type == "https";
  proxy->Metas = std::map<std::string, std::string>{{"plugin", "http_kyr"}, {"local_addr", endpoint.Lan.Address}};
  proxy->Plugin = "http_kyr";

  plugins::PluginHttp plugin;
  plugin.AuthProviders = agent.AuthProviders;
  plugin.GlobalHeaders = globalHeaders(agent);
  plugin.EndpointName = endpoint_name;
  // `endpoint` is this function's own copy and is moved from here, so its domain, type and LAN
  // address have to be read above this line.
  plugin.Endpoint = std::move(endpoint);
  // The whole map goes in unfiltered, disabled and "end2end" endpoints included.
  plugin.Endpoints = agent.Endpoints;
  plugin.IsFreeTier = false;
  proxy->PluginParams = pluginParams(plugin);
  return proxy;
}

Result<std::shared_ptr<config::TCPProxyConf>> getEnd2EndEncryptionEndpointConfig(std::string_view bandwidth,
                                                                                  const console::Agent& agent) {
  plugins::EndpointMap endpoints;
  for (const auto& [name, endpoint] : agent.Endpoints) {
    if (endpoint.Enabled && endpoint.Type == "end2end") endpoints.emplace(name, endpoint);
  }
  // Success with a null pointer, not an error. It comes before the port lookup, so a record
  // without such endpoints needs no "end2end" port.
  if (endpoints.empty()) return nullptr;

  auto proxy = newProxyConf<config::TCPProxyConf>("tcp");
  static const char* const kNoPort = "end-to-end encryption remote port not assigned";
  if (!agent.Server) return Fail(kNoPort);
  auto port = agent.Server->RemotePorts.find("end2end");
  if (port == agent.Server->RemotePorts.end()) return Fail(kNoPort);
  proxy->RemotePort = port->second;
  proxy->BandwidthLimit = getBandwidthLimit(bandwidth);

  // With an external provider the gathered endpoints only decide that a proxy is needed: the
  // plug-in receives the certificate settings alone, without endpoints, auth providers or headers.
  if (console::GetString(agent.CertConfig, "provider") == "external") {
    proxy->ProxyName = proxyName(agent, "end2end_external");
    proxy->Plugin = "end2end_external_kyr";
    plugins::PluginEnd2EndExternal plugin;
    plugin.CertConfig = agent.CertConfig;
    proxy->PluginParams = pluginParams(plugin);
  } else {
    proxy->ProxyName = proxyName(agent, "end2end");
    proxy->Plugin = "end2end_kyr";
    plugins::PluginEnd2End plugin;
    // Port 0 lets the system pick a free port, and the loopback address keeps the listener local
    // to the host.
    plugin.LocalListenAddress = "127.0.0.1:0";
    plugin.AuthProviders = agent.AuthProviders;
    plugin.CertConfig = agent.CertConfig;
    plugin.GlobalHeaders = globalHeaders(agent);
    plugin.Endpoints = std::move(endpoints);
    proxy->PluginParams = pluginParams(plugin);
  }
  return proxy;
}

Result<VeskcConfig> GetVeskcConfig(const ConfigSources& sources, std::string_view agent_name) {
  auto agent = sources.agent_record();
  if (!agent) return Fail(agent.error());
  // Fetched before the record is examined, so a failing plan lookup is reported even for an absent
  // or disabled agent.
  auto plan = sources.plan();
  if (!plan) return Fail(plan.error());

  const std::string name(agent_name);
  // The order of these checks picks the message: an empty record is reported as not configured
  // before its other fields are looked at. The null checks on Server and AgentAPI are what allow
  // the plain dereferences further down.
  if (isAbsent(*agent)) return Fail("agent '" + name + "' is not configured in the server");
  if (!agent->Enabled) return Fail("agent '" + name + "' is disabled");
  if (!agent->Server) return Fail("agent '" + name + "' has no tunnel server assigned");
  if (!agent->AgentAPI) return Fail("agent '" + name + "' has no agent API settings");

  // Asked for only after the checks, so a refused agent does not wait for these blocking lookups.
  auto metas = sources.metas();
  if (!metas) return Fail(metas.error());
  // Refers into *agent and is valid only until the record is moved out at the end.
  const console::ServerConfig& server = *agent->Server;
  VeskcConfig result;
  result.ClientCommon =
      newClientCommonConf(server.GetAddress(), server.Port, server.Token, "error", std::move(*metas));

  auto local = sources.agent_api_address(agent->AgentAPI->LocalAddress);
  if (!local) return Fail(local.error());
  auto agent_api = agentApiProxy(*agent, *local);
  if (!agent_api) return Fail(agent_api.error());
  result.ProxyConf.emplace((*agent_api)->ProxyName, std::move(*agent_api));

  // Every HTTP-family endpoint gives the same proxy name, so the last one in name order stays:
  // the same record always yields the same proxy.
  const std::string& bandwidth = plan->Plan.Limits.Bandwidth;
  for (const auto& [endpoint_name, endpoint] : agent->Endpoints) {
    if (!endpoint.Enabled || !isHttpFamily(endpoint)) continue;
    auto http = getHttpsEndpointConfig(bandwidth, *agent, endpoint_name, endpoint);
    if (!http) return Fail(http.error());
    // Overwrites on an equal key, where emplace would keep the first endpoint: with "a" and "b"
    // both enabled, the proxy built from "b" stays.
    result.ProxyConf.insert_or_assign((*http)->ProxyName, std::move(*http));
  }

  auto end2end = getEnd2EndEncryptionEndpointConfig(bandwidth, *agent);
  if (!end2end) return Fail(end2end.error());
  // A null pointer here means no end-to-end endpoint is enabled, and no entry is added.
  if (*end2end) result.ProxyConf.emplace((*end2end)->ProxyName, std::move(*end2end));

  result.RawConfig = std::make_shared<const console::Agent>(std::move(*agent));
  return result;
}

}  // namespace kyr::agent
