/*
 * Collects the facts that identify this agent to the server into one flat text map. The lookups
 * come in as replaceable functions and run one after another, so their waiting times add up; the
 * first failure ends the collection and no partial map is returned.
 */
#include "agent/metas.h"

#include "console/agent_auth_header.h"

namespace kyr::agent {

// Nothing is looked up here; the work happens when getMetas calls the functions. The lambdas let
// the default timeout, target and path apply, which plain function pointers would not.
HostLookups HostLookups::System() {
  return HostLookups{
      .now = [] { return std::chrono::system_clock::now(); },
      .code = [](std::chrono::system_clock::time_point t) { return console::Generate(t); },
      .location = [] { return GetLocation(); },
      .outbound_ip = [] { return GetOutboundIP(); },
      .host_id = [] { return GetHostID(); },
  };
}

Result<std::map<std::string, std::string>> getMetas(const HostLookups& lookups) {
  // One instant for both the code and the timestamp, so the server checks them together.
  const auto now = lookups.now();
  auto code = lookups.code(now);
  // The underlying error is dropped here, while the later steps wrap theirs.
  if (!code) return Fail("failed to generate auth token");
  auto location = lookups.location();
  if (!location) return Fail(location.error().Wrap("failed to get location, error:"));
  auto lan_ip = lookups.outbound_ip();
  if (!lan_ip) return Fail(lan_ip.error().Wrap("unable to get local IP, error:"));
  auto host_id = lookups.host_id();
  if (!host_id) return Fail(host_id.error().Wrap("unable to get host ID, error:"));

  // Whole seconds, rounded down: 1.9 s after the epoch gives 1.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  return std::map<std::string, std::string>{
      {"otp", *code},
      {"loc_ip", location->IP},
      {"loc_country", location->Country},
      {"loc_timezone", location->Timezone},
      {"loc_city", location->City},
      {"loc_region", location->Region},
      {"loc_org", location->Org},
      {"loc_postal", location->Postal},
      {"wan_ip", location->IP},
      {"lan_ip", *lan_ip},
      {"host_id", *host_id},
      {"timestamp", std::to_string(seconds)},
  };
}

}  // namespace kyr::agent
