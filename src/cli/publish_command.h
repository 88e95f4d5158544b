// The steps of `publish`: the local URL, the plan, the limits, a tunnel server, the bridge of
// a "tcp" URL, the configuration, the session timer, the tunnel.
#pragma once

#include <string>

#include "cli/command_context.h"
#include "cli/publish_summary.h"
#include "cli/runner_world.h"

namespace kyr::cli {

struct PublishRequest {
  std::string argument;  // the local URL as typed
  PublishFlags flags;
  // Both the stored e-mail and token are set; the agent name plays no part.
  bool logged_in = false;
  SummaryOutput output;  // `output.err` also takes every message
};

// Returns when the tunnel has ended without error; every failure prints its line and ends the
// process with status 1. `session` is filled as the steps go.
void PublishLocalUrl(RunnerWorld& world, const PublishRequest& request, freeTierConfigStruct& session);

}  // namespace kyr::cli
