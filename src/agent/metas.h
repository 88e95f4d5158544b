// The metadata the agent sends with its tunnel login: a fresh one-time code, where the host
// is, its LAN address, its machine identifier and the time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "agent/host_addresses.h"
#include "common/result.h"

namespace kyr::agent {

// The sources getMetas reads; tests replace them to play a failing network or clock.
struct HostLookups {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<Result<std::string>(std::chrono::system_clock::time_point)> code;
  std::function<Result<GeoLocationAPIResponse>()> location;
  std::function<Result<std::string>()> outbound_ip;
  std::function<Result<std::string>()> host_id;

  // The clock, the agent's one-time code and the real lookups.
  static HostLookups System();
};

// The twelve login entries. The first failing step ends the call, and its error carries the
// line the caller prints before ending the process ("failed to get location, error:..."),
// so a reload never runs on with half a login. Blocking: call it off the I/O threads.
Result<std::map<std::string, std::string>> getMetas(const HostLookups& lookups = HostLookups::System());

}  // namespace kyr::agent
