// Turns the console's agent record into the tunnel client's configuration: the connection to
// the assigned tunnel server and one proxy per kind of published service.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "console/agent.h"
#include "console/json_fields.h"
#include "console/plan.h"
#include "engine/config/bandwidth_quantity.h"
#include "engine/config/client_common_conf.h"
#include "engine/config/proxy_conf.h"
#include "engine/control/visitor_manager.h"

namespace kyr::agent {

struct VeskcConfig {
  // The record the configuration was built from; null for a published URL.
  std::shared_ptr<const console::Agent> RawConfig;
  engine::config::ClientCommonConf ClientCommon;
  engine::config::ProxyConfMap ProxyConf;
  // Always empty: the agent defines no visitors.
  engine::control::VisitorConfMap VisitorConf;
  // The generated public label of a published URL; empty for `start`.
  std::string FreeTierDomainName;
};

// Where the builder reads the world from. The command line wires the console client, the login
// metadata and the agent API listener; tests hand in their own. All of them may block.
struct ConfigSources {
  std::function<Result<console::Agent>()> agent_record;            // GetClientConfig
  std::function<Result<console::PlanAndBalance>()> plan;            // GetPlan
  std::function<Result<std::map<std::string, std::string>>()> metas;  // getMetas
  // Makes the agent API listener on first use (InitClientListener) and gives its host and port
  // (LocalAddress of the listener).
  std::function<Result<std::pair<std::string, int>>(const std::string& listen_address)> agent_api_address;
};

// `agent_name` only names the agent in error texts.
Result<VeskcConfig> GetVeskcConfig(const ConfigSources& sources, std::string_view agent_name);

// The per-proxy bandwidth of a plan's bandwidth text; "512KB" when it is empty or unreadable.
engine::config::BandwidthQuantity getBandwidthLimit(std::string_view bandwidth);

// The one "http" proxy that serves every HTTP-family endpoint of the record; the domain, the
// encryption flags and "local_addr" come from `endpoint`.
Result<std::shared_ptr<engine::config::HTTPProxyConf>> getHttpsEndpointConfig(std::string_view bandwidth,
                                                                               const console::Agent& agent,
                                                                               const std::string& endpoint_name,
                                                                               console::Endpoint endpoint);

// The "tcp" proxy of the enabled end-to-end endpoints; null when there are none.
Result<std::shared_ptr<engine::config::TCPProxyConf>> getEnd2EndEncryptionEndpointConfig(
    std::string_view bandwidth, const console::Agent& agent);

// Pieces shared with the publish builder.

// "<email>+<id>+<name>+<kind>": unique per agent and kind of proxy.
std::string proxyName(const console::Agent& agent, std::string_view kind);

// The defaults with the tunnel server, its token, TLS and the log level set.
engine::config::ClientCommonConf newClientCommonConf(std::string server_addr, int server_port, std::string token,
                                                     std::string log_level,
                                                     std::map<std::string, std::string> metas);

// A fresh configuration of the proxy type `type` (127.0.0.1, everything else empty).
template <typename Conf>
std::shared_ptr<Conf> newProxyConf(std::string_view type) {
  std::shared_ptr<engine::config::ProxyConf> conf = engine::config::DefaultProxyConf(type);
  return std::dynamic_pointer_cast<Conf>(std::move(conf));
}

// The plug-in parameters: one "plugin_config" entry holding the record as wire JSON, so
// equal records give equal texts and a reload leaves their proxies running.
template <typename PluginRecord>
engine::config::OptionalStringMap pluginParams(const PluginRecord& record) {
  return std::map<std::string, std::string>{{"plugin_config", console::ToJsonText(record)}};
}

}  // namespace kyr::agent
