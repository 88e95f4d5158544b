#include "cli/account_commands.h"

#include <ostream>

#include "cli/config_file.h"
#include "cli/printer.h"

namespace kyr::cli {
namespace {

void heading(CommandContext& context, const char* text) { Printf(&context.Out(), "%s", text); }

void printKeyValues(CommandContext& context, const std::vector<TableData>& rows) {
  auto columns = KeyValueColumns();
  auto list = ToPrintList<TableData>(rows);
  Print(context.Out(), columns, list, true, context.global.pretty, context.global.output);
}

[[noreturn]] void pending(CommandContext& context, const char* command) {
  PrintfErrorAndExit(&context.ErrOut(), "the %s command is not available in this build", command);
}

}  // namespace

void RunLogin(CommandContext& context, const std::vector<std::string>&) { pending(context, "login"); }

void RunLogout(CommandContext& context, const std::vector<std::string>&) {
  AgentAuth& auth = context.agent_auth;
  auth.AgentName.clear();
  auth.Email.clear();
  auth.Token.clear();
  Printf(&context.Out(), "Logout Succeeded!");
  WriteConfigFile(context.config_path, auth, context.ErrOut());
}

void RunInfo(CommandContext& context, const std::vector<std::string>&) {
  const AgentAuth& auth = context.agent_auth;
  if (auth.AgentName.empty()) {
    heading(context, "agent is not configured");
    return;
  }
  heading(context, "");
  heading(context, "Agent Details:");
  heading(context, "--------------");
  printKeyValues(context, {{"Agent Name", auth.AgentName}, {"Email", auth.Email}, {"Zone", auth.Zone}});
}

void RunPlan(CommandContext& context, const std::vector<std::string>&) { pending(context, "plan"); }
void RunGetZone(CommandContext& context, const std::vector<std::string>&) { pending(context, "get zone"); }
void RunSetZone(CommandContext& context, const std::vector<std::string>&) { pending(context, "set zone"); }

void RunZone(CommandContext& context, const std::vector<std::string>&) {
  Printf(&context.Out(), "Current zone: %s", context.agent_auth.Zone.c_str());
}

void RunVersion(CommandContext& context, const std::vector<std::string>&) { pending(context, "version"); }
void RunUpdate(CommandContext& context, const std::vector<std::string>&) { pending(context, "update"); }

}  // namespace kyr::cli
