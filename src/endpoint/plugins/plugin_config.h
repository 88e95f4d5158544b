// The "plugin_config" documents of the endpoint plug-ins: written by the configuration builders,
// read by the plug-ins. The builders compare configurations by these texts on reload, so the
// same record must always give the same bytes: members in declaration order, maps sorted.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "console/agent.h"
#include "console/auth_provider.h"
#include "console/custom_map.h"
#include "console/json_fields.h"

namespace kyr::endpoint::plugins {

using AuthProviderMap = std::map<std::string, std::shared_ptr<console::AuthConfig>>;
using EndpointMap = std::map<std::string, console::Endpoint>;

// "http_kyr"; "https_kyr" reads the same document.
struct PluginHttp {
  std::string LocalAddress;  // written by the builders, not read
  AuthProviderMap AuthProviders;
  // Null when the agent record has no global headers.
  std::shared_ptr<console::CustomStringMap> GlobalHeaders;
  std::string EndpointName;     // written by the builders, not read
  console::Endpoint Endpoint;   // written by the builders, not read
  bool IsFreeTier = false;      // written by the builders, not read
  EndpointMap Endpoints;
};
template <typename V>
void VisitFields(PluginHttp& r, V& v) {
  v("localAddress", r.LocalAddress);
  v("authProviders", r.AuthProviders);
  v("globalHeaders", r.GlobalHeaders);
  v("endpointName", r.EndpointName);
  v("endpoint", r.Endpoint);
  v("isFreeTier", r.IsFreeTier);
  v("endpoints", r.Endpoints);
}
using PluginHttps = PluginHttp;

// "end2end_kyr".
struct PluginEnd2End {
  std::string LocalListenAddress;  // empty: "127.0.0.1:0"
  AuthProviderMap AuthProviders;
  std::shared_ptr<console::CustomStringMap> GlobalHeaders;
  EndpointMap Endpoints;
  console::CustomMap CertConfig;  // "provider" picks CertConfigSSL or CertConfigACME
};
template <typename V>
void VisitFields(PluginEnd2End& r, V& v) {
  v("localListenAddress", r.LocalListenAddress);
  v("authProviders", r.AuthProviders);
  v("globalHeaders", r.GlobalHeaders);
  v("endpoints", r.Endpoints);
  v("certConfig", r.CertConfig);
}

// "end2end_external_kyr": "certConfig" names the external TLS server under "address".
struct PluginEnd2EndExternal {
  console::CustomMap CertConfig;
};
template <typename V>
void VisitFields(PluginEnd2EndExternal& r, V& v) {
  v("certConfig", r.CertConfig);
}

}  // namespace kyr::endpoint::plugins
