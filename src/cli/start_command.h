// The steps of `start`: plan, limits, the configuration from the agent record, the tunnel.
#pragma once

#include <ostream>

#include "cli/runner_world.h"

namespace kyr::cli {

// Returns when the tunnel has ended without error (the command then ends with status 0);
// every failure prints its line to `err` and ends the process with status 1.
void StartAgent(RunnerWorld& world, std::ostream* err);

}  // namespace kyr::cli
