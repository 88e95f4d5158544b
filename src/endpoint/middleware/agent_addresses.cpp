/*
 * Runs the WAN look-up and then the LAN one through a shared lambda that turns an error into a
 * printed line and an empty string, so one failing does not stop the other.
 */
#include "endpoint/middleware/agent_addresses.h"

#include <cstdio>

namespace kyr::endpoint::middleware {

AgentAddresses LookupAgentAddresses(const std::function<Result<std::string>()>& wan,
                                    const std::function<Result<std::string>()>& lan) {
  AgentAddresses out;
  auto lookup = [](const std::function<Result<std::string>()>& fn, const char* which) {
    // An unset look-up gives an empty address without a message.
    if (!fn) return std::string();
    auto r = fn();
    if (r) return *r;
    std::printf("error on getting client outbound %s ip, %s\n", which, r.error().Text().c_str());
    std::fflush(stdout);
    return std::string();
  };
  out.wan = lookup(wan, "wan");
  out.lan = lookup(lan, "lan");
  return out;
}

}  // namespace kyr::endpoint::middleware
