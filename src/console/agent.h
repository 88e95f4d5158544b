// The agent record the console returns, with its endpoints, tunnel server, agent API and
// authentication providers, and the traffic report the agent sends back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/time_format.h"
#include "console/auth_provider.h"
#include "console/custom_map.h"
#include "console/json_fields.h"

namespace kyr::console {

// "http", "https", "http_https" or "end2end".
using EndpointType = std::string;
// A kind of remote port on the tunnel server: "agent", "end2end".
using PortType = std::string;

// The sub-domain and domain stay apart here; Endpoint::GetFullDomain gives the joined name.
struct Wan {
  std::string SubDomain;
  std::string Domain;
  std::string Prefix;
  bool AuthEnabled = false;
  std::string AuthProviderName;
  std::vector<std::string> PrefixToBypassAuth;
};
// Pairs each member with its JSON name for whatever visitor is passed in. Members go by non-const
// reference, so a visitor may read or fill them. A member added to the struct but not to this list
// is seen by no visitor.
template <typename V>
void VisitFields(Wan& r, V& v) {
  v("subDomain", r.SubDomain);
  v("domain", r.Domain);
  v("prefix", r.Prefix);
  v("authEnabled", r.AuthEnabled);
  v("authProviderName", r.AuthProviderName);
  // The flag is a third argument, so a visitor has to accept calls with two arguments and with
  // three.
  v("prefixToBypassAuth", r.PrefixToBypassAuth, kOmitEmpty);
}

struct Lan {
  std::string Address;
  bool Insecure = false;
  CustomStringMap Headers;
};
template <typename V>
void VisitFields(Lan& r, V& v) {
  v("address", r.Address);
  v("insecure", r.Insecure);
  v("headers", r.Headers, kOmitEmpty);
}

struct Endpoint {
  bool Enabled = false;
  // Set only inside the agent; never travels in JSON.
  bool IsInternal = false;
  EndpointType Type;
  bool IsIndexPage = false;
  // The type is written console::Wan because the member has the same name, which would otherwise
  // change the meaning of Wan inside the struct.
  console::Wan Wan;
  console::Lan Lan;

  // "@" or an empty sub-domain means the bare domain.
  std::string GetFullDomain() const;
};
// IsInternal is missing from this list, and that alone keeps it out of JSON.
template <typename V>
void VisitFields(Endpoint& r, V& v) {
  v("enabled", r.Enabled);
  v("type", r.Type);
  v("isIndexPage", r.IsIndexPage);
  v("wan", r.Wan);
  v("lan", r.Lan);
}

struct ServerConfig {
  std::string Name;
  std::string Namespace;
  std::string Worker;
  std::int32_t Port = 0;
  std::string Token;
  // Holds one port for each kind. Use find() or at() to look one up, since operator[] would add a
  // missing kind with port 0.
  std::map<PortType, std::int32_t> RemotePorts;

  // Worker host label under the public base domain.
  std::string GetAddress() const;
};
template <typename V>
void VisitFields(ServerConfig& r, V& v) {
  v("name", r.Name);
  v("namespace", r.Namespace);
  v("worker", r.Worker);
  v("port", r.Port);
  v("token", r.Token);
  v("remotePorts", r.RemotePorts);
}

struct AgentAPI {
  std::string LocalAddress;
  std::string AccessToken;
};
template <typename V>
void VisitFields(AgentAPI& r, V& v) {
  v("localAddress", r.LocalAddress);
  v("accessToken", r.AccessToken);
}

struct Status {
  std::string State;
  std::string Hash;
  std::string Message;
  // Starts at the zero time, so IsZero() tells a status that never received a time from one that
  // did.
  common::Time Since;
};
template <typename V>
void VisitFields(Status& r, V& v) {
  v("state", r.State);
  v("hash", r.Hash);
  v("message", r.Message);
  v("since", r.Since);
}

// Copying an Agent copies Endpoints in full but shares AgentAPI, Server, Status and the entries of
// AuthProviders, so a change made through one copy shows in the other.
struct Agent {
  std::string ID;
  std::string Email;
  bool Enabled = false;
  std::string Name;
  std::string Description;
  // A null JSON value until filled, for which GetString returns empty text whatever the key.
  CustomMap CertConfig;
  CustomStringMap GlobalHeaders;
  std::map<std::string, Endpoint> Endpoints;
  common::Time CreatedOn;
  // This pointer and the two after it are null until set, so test them before use.
  std::shared_ptr<console::AgentAPI> AgentAPI;
  std::shared_ptr<ServerConfig> Server;
  std::shared_ptr<console::Status> Status;
  std::string DomainIP;
  std::map<std::string, std::shared_ptr<AuthConfig>> AuthProviders;
};
template <typename V>
void VisitFields(Agent& r, V& v) {
  v("id", r.ID);
  v("email", r.Email);
  v("enabled", r.Enabled);
  v("name", r.Name);
  v("description", r.Description);
  v("certConfig", r.CertConfig);
  v("globalHeaders", r.GlobalHeaders, kOmitEmpty);
  v("endpoints", r.Endpoints);
  v("createdOn", r.CreatedOn);
  // The wire spelling does not follow from the member name: this one is "agentApi", while
  // "domainIP" below keeps its capitals.
  v("agentApi", r.AgentAPI, kOmitEmpty);
  v("server", r.Server, kOmitEmpty);
  v("status", r.Status, kOmitEmpty);
  v("domainIP", r.DomainIP, kOmitEmpty);
  v("authProviders", r.AuthProviders, kOmitEmpty);
}

// Typed forms of Agent::CertConfig.
struct CertConfigSSL {
  std::string Provider;
  std::string CertDir;
};
template <typename V>
void VisitFields(CertConfigSSL& r, V& v) {
  v("provider", r.Provider);
  v("certDir", r.CertDir);
}

// Holds the same provider and certDir pair as CertConfigSSL, plus the email and directory.
struct CertConfigACME {
  std::string Provider;
  std::string CertDir;
  std::string Email;
  std::string Directory;
};
template <typename V>
void VisitFields(CertConfigACME& r, V& v) {
  v("provider", r.Provider);
  v("certDir", r.CertDir);
  v("email", r.Email);
  v("directory", r.Directory, kOmitEmpty);
}

// The traffic report posted to the console.
struct AgentStatistics {
  // 64 bits wide, so a total above 2147483647 still fits.
  std::int64_t TotalTrafficIn = 0;
  std::int64_t TotalTrafficOut = 0;
};
template <typename V>
void VisitFields(AgentStatistics& r, V& v) {
  v("totalTrafficIn", r.TotalTrafficIn);
  v("totalTrafficOut", r.TotalTrafficOut);
}

}  // namespace kyr::console
