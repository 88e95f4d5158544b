// Running one command line against the command tree: parsing, help, the configuration hook,
// argument and required-flag checks, and the run function.
#pragma once

#include <string>
#include <vector>

#include "cli/command_context.h"
#include "cli/command_spec.h"

namespace kyr::cli {

// Runs `args` (without the program name) and returns the exit status, 0 or 1. Run functions
// may end the process earlier on fatal errors.
int RunCommandLine(const CommandSpec& root, CommandContext& context, const std::vector<std::string>& args);

// The program's entry into the command tree: standard streams when `streams` leaves them out.
int Execute(IOStreams streams, int argc, const char* const* argv);

}  // namespace kyr::cli
