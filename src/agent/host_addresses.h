// Where this host is: its public address and location, its LAN address and a stable machine
// identifier. All three lookups block (HTTP request, socket, file read); they run on the
// command's thread before the engine starts, or on a blocking pool, never on an I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.h"

namespace kyr::agent {

// The geolocation service's answer for the caller's public address. Missing members stay
// empty; unknown ones are ignored.
struct GeoLocationAPIResponse {
  std::string IP;
  std::string City;
  std::string Region;
  std::string Country;
  std::string Location;
  std::string Org;
  std::string Postal;
  std::string Timezone;
};
template <typename V>
void VisitFields(GeoLocationAPIResponse& r, V& v) {
  v("ip", r.IP);
  v("city", r.City);
  v("region", r.Region);
  v("country", r.Country);
  v("loc", r.Location);
  v("org", r.Org);
  v("postal", r.Postal);
  v("timezone", r.Timezone);
}

// An unresponsive geolocation service would otherwise stall start-up for good.
inline constexpr std::chrono::milliseconds kLocationTimeout = std::chrono::seconds(10);

// GET "/json" on the geolocation service (KELOWAY_GEO_URL or the build's default). The body
// is decoded whatever the status code; transport and decoding errors are returned.
Result<GeoLocationAPIResponse> GetLocation(std::chrono::milliseconds timeout = kLocationTimeout);

// The local address the system picks for traffic to `remote_ip`:`port` (a UDP socket is
// connected, nothing is sent). Fails when there is no route.
Result<std::string> GetOutboundIP(const std::string& remote_ip = "8.8.8.8", std::uint16_t port = 80);

inline constexpr const char* kMachineIdPath = "/etc/machine-id";

// The machine identifier: the 32 hex digits of `path` as a lower-case 8-4-4-4-12 text.
// Read errors come back as they are; any other content fails with "HostID incorrect: %q".
Result<std::string> GetHostID(const std::filesystem::path& path = kMachineIdPath);

}  // namespace kyr::agent
