// Run functions of the commands that manage and show the user's account.
#pragma once

#include <string>
#include <vector>

#include "cli/command_context.h"

namespace kyr::cli {

// These functions share the RunFunction signature, so the command tree can store them in
// CommandSpec::run. RunCommandLine calls them after the flags are parsed, initConfig has run and
// the arguments are checked; results leave through the context's streams, not a return value.
void RunLogin(CommandContext& context, const std::vector<std::string>& args);
void RunLogout(CommandContext& context, const std::vector<std::string>& args);
void RunInfo(CommandContext& context, const std::vector<std::string>& args);
void RunPlan(CommandContext& context, const std::vector<std::string>& args);
void RunGetZone(CommandContext& context, const std::vector<std::string>& args);
void RunSetZone(CommandContext& context, const std::vector<std::string>& args);
void RunZone(CommandContext& context, const std::vector<std::string>& args);
void RunVersion(CommandContext& context, const std::vector<std::string>& args);
void RunUpdate(CommandContext& context, const std::vector<std::string>& args);

}  // namespace kyr::cli
