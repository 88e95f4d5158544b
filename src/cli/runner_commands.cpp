#include "cli/runner_commands.h"

#include "cli/printer.h"

namespace kyr::cli {
namespace {

[[noreturn]] void notAvailable(CommandContext& context, const char* command) {
  PrintfErrorAndExit(&context.ErrOut(), "the %s command is not available in this build", command);
}

}  // namespace

void RunStart(CommandContext& context, const std::vector<std::string>&) { notAvailable(context, "start"); }
void RunPublish(CommandContext& context, const std::vector<std::string>&) { notAvailable(context, "publish"); }

}  // namespace kyr::cli
