// The hook that runs before every command with a run function.
#pragma once

#include "cli/command_context.h"

namespace kyr::cli {

// Resolves the configuration path, loads the credentials into the context, applies the
// default zone and makes the console client available. An unknown home directory ends the
// process with "Error: ..." and status 1.
void initConfig(CommandContext& context);

}  // namespace kyr::cli
