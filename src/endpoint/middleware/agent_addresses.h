// The agent's public (WAN) and local (LAN) addresses that endpoint responses carry.
#pragma once

#include <functional>
#include <string>

#include "common/result.h"

namespace kyr::endpoint::middleware {

struct AgentAddresses {
  std::string wan;
  std::string lan;
};

// Runs both look-ups once; a failed one prints "error on getting client outbound wan ip," or
// "error on getting client outbound lan ip," with the error to standard output and leaves its
// address empty. The look-ups may block (the WAN one asks a web service): call this while
// building handlers, not on an I/O thread.
AgentAddresses LookupAgentAddresses(const std::function<Result<std::string>()>& wan,
                                    const std::function<Result<std::string>()>& lan);

}  // namespace kyr::endpoint::middleware
