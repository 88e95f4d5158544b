// Help and usage texts of a command, derived from the declared command tree.
#pragma once

#include <string>

#include "cli/command_spec.h"

namespace kyr::cli {

// "keloway get zone": the words leading to the command.
std::string CommandLineOf(const CommandPath& path);

// The usage block: usage lines, aliases, examples, sub-commands and flags.
std::string UsageText(const CommandPath& path);

// The short description, an empty line and the usage block.
std::string HelpText(const CommandPath& path);

}  // namespace kyr::cli
