// Tunnel servers offered for publishing and the zones they live in.
#pragma once

#include <cstdint>
#include <string>

#include "common/time_format.h"
#include "console/custom_map.h"
#include "console/json_fields.h"

namespace kyr::console {

using ServerType = std::string;

struct Resource {
  std::string Namespace;
  std::string CPU;
  std::string Memory;
};
template <typename V>
void VisitFields(Resource& r, V& v) {
  v("namespace", r.Namespace);
  v("cpu", r.CPU);
  v("memory", r.Memory);
}

struct Capacity {
  std::int32_t Total = 0;
  std::int32_t Used = 0;
  std::int32_t Free = 0;
};
template <typename V>
void VisitFields(Capacity& r, V& v) {
  v("total", r.Total);
  v("used", r.Used);
  v("free", r.Free);
}

struct ServerStatus {
  std::string State;
  std::string Hash;
  std::string Message;
  common::Time Since;
  std::int32_t NodePort = 0;
  std::int32_t NodePortUDP = 0;
};
template <typename V>
void VisitFields(ServerStatus& r, V& v) {
  v("state", r.State);
  v("hash", r.Hash);
  v("message", r.Message);
  v("since", r.Since);
  v("nodePort", r.NodePort);
  v("nodePortUdp", r.NodePortUDP);
}

struct Server {
  std::string ID;
  bool Enabled = false;
  bool Public = false;
  std::string Email;
  std::string Name;
  std::string Description;
  std::string Zone;
  std::string Token;
  std::string Worker;
  ServerType Type;
  console::Resource Resource;
  std::int32_t Port = 0;
  std::int32_t PortUDP = 0;
  console::Capacity Capacity;
  common::Time CreatedOn;
  CustomStringMap Labels;
  ServerStatus Status;
  std::int64_t Revision = 0;

  // Worker host label under the public base domain.
  std::string GetServerAddress() const;
  // "<name>.free-tier.<worker>.<base domain>": the host name of an ad hoc publish.
  std::string GetFreeDomain(const std::string& name) const;
};
template <typename V>
void VisitFields(Server& r, V& v) {
  v("id", r.ID);
  v("enabled", r.Enabled);
  v("public", r.Public);
  v("email", r.Email);
  v("name", r.Name);
  v("description", r.Description);
  v("zone", r.Zone);
  v("token", r.Token);
  v("worker", r.Worker);
  v("type", r.Type);
  v("resource", r.Resource);
  v("port", r.Port);
  v("portUdp", r.PortUDP);
  v("capacity", r.Capacity);
  v("createdOn", r.CreatedOn);
  v("labels", r.Labels);
  v("status", r.Status);
  v("revision", r.Revision);
}

struct Zone {
  bool Enabled = false;
  bool Public = false;
  std::string Name;
  std::string Description;
  common::Time CreatedOn;
  CustomStringMap Labels;
};
template <typename V>
void VisitFields(Zone& r, V& v) {
  v("enabled", r.Enabled);
  v("public", r.Public);
  v("name", r.Name);
  v("description", r.Description);
  v("createdOn", r.CreatedOn);
  v("labels", r.Labels);
}

// The YAML form of a zone as the printer shows it: name and description, then the other
// members under their lower-case field names.
nlohmann::ordered_json ZoneYamlValue(const Zone& zone);

}  // namespace kyr::console
