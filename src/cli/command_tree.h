// The keloway command tree: every command, alias, description, example and flag.
#pragma once

#include "cli/command_context.h"
#include "cli/command_spec.h"

namespace kyr::cli {

// Declares the tree with its flags bound to the variables of `context`.
CommandSpec BuildCommandTree(CommandContext& context);

// Adds `help`, `completion` and every command's -h/--help. Both commands refer to `root`, so
// it must stay where it is for as long as they may run.
void AddBuiltinCommands(CommandSpec& root);

}  // namespace kyr::cli
