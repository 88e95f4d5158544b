// Run functions of the commands that publish or bind services.
#pragma once

#include <string>
#include <vector>

#include "cli/command_context.h"

namespace kyr::cli {

void RunStart(CommandContext& context, const std::vector<std::string>& args);
void RunPublish(CommandContext& context, const std::vector<std::string>& args);
void RunBind(CommandContext& context, const std::vector<std::string>& args);

}  // namespace kyr::cli
