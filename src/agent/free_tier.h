// The tunnel configuration of `publish`: one "http" proxy under a generated public host name
// below the server's publish domain.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/host_addresses.h"
#include "agent/veskc_config.h"
#include "common/result.h"
#include "console/server.h"

namespace kyr::agent {

// What `publish` hands over, in the order of its command line.
struct FreeTierArgs {
  std::string bandwidth;                 // the plan's bandwidth text
  std::optional<console::Server> server;  // absent: "server details can not be empty"
  std::string local_address;
  bool insecure = false;
  bool basic_auth = false;
  std::vector<std::string> headers;  // "name=value"
  std::string token;
  std::string username;
  std::string password;
};

struct FreeTierSources {
  std::function<Result<GeoLocationAPIResponse>()> location;           // GetLocation
  std::function<Result<std::map<std::string, std::string>>()> metas;  // getMetas
  // Receives the bandwidth fallback message; standard output in the agent.
  std::ostream* out = nullptr;
};

Result<VeskcConfig> GetVeskcConfigFreeTier(const FreeTierSources& sources, const FreeTierArgs& args);

// Five random lower-case letters or digits, "-", and the address with "-" for "." (and for
// ":", so that an IPv6 address still gives a valid host label).
std::string GetSubDomain(std::string_view ip);

}  // namespace kyr::agent
