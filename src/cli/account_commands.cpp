/*
 * Carries out the account commands from what the CommandContext holds: the parsed flags, the
 * credentials in agent_auth and the console client that sends those credentials. Login, logout and
 * set zone edit agent_auth in memory and then write it to config_path. The query commands turn
 * their data into rows or records, which go through one print helper that applies the global
 * output flags. On a failed console call, login, plan and update end the process, while the two
 * commands that fetch the zone list report the error and return.
 */
#include "cli/account_commands.h"

#include <algorithm>
#include <cctype>
#include <ostream>

#include "cli/config_file.h"
#include "cli/printer.h"
#include "common/byte_units.h"
#include "common/time_format.h"
#include "console/client.h"
#include "console/update.h"

namespace kyr::cli {
namespace {

void heading(CommandContext& context, const char* text) { Printf(&context.Out(), "%s", text); }

void print(CommandContext& context, const std::vector<TableColumn>& columns, const std::vector<PrintRecord>& list,
           bool hide_header) {
  Print(context.Out(), columns, list, hide_header, context.global.pretty, context.global.output);
}

// Hides the header row, since the first column of each row already labels its value.
void printKeyValues(CommandContext& context, const std::vector<TableData>& rows) {
  print(context, KeyValueColumns(), ToPrintList<TableData>(rows), true);
}

// Trims white space at both ends and lowers the case, so "  Ind-BLR " becomes "ind-blr"; inner
// blanks stay.
std::string trimmedLower(const std::string& text) {
  // The unsigned char parameter matters: std::isspace and std::tolower are undefined for negative
  // values, which a plain char can have for non-ASCII bytes.
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  auto begin = std::ranges::find_if_not(text, space);
  auto end = std::find_if_not(text.rbegin(), text.rend(), space).base();
  // For blank text the forward search stops at the end and the backward one at the start, so
  // `begin` lies past `end`; the check yields an empty string instead of building one from a
  // reversed range.
  std::string out = begin < end ? std::string(begin, end) : std::string();
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// The flags are copied into agent_auth before the request because the console client reads its
// credentials from there at each call. Zone is not touched, so a zone chosen earlier is written
// back with the new login.
void RunLogin(CommandContext& context, const std::vector<std::string>&) {
  AgentAuth& auth = context.agent_auth;
  auth.Email = context.login.email;
  auth.Token = context.login.token;
  auth.AgentName = context.login.agent_name;
  // The plan request proves the credentials; nothing is stored unless it succeeds.
  if (auto plan = context.Console().GetPlan(); !plan) {
    PrintfErrorAndExit(&context.ErrOut(), "Login failed. error: %s", plan.error().Text().c_str());
  }
  Printf(&context.Out(), "Login Succeeded!");
  WriteConfigFile(context.config_path, auth, context.ErrOut());
}

// Clears the three login fields but keeps Zone, which the rewritten config file therefore still
// receives. No request is sent to the console.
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
  // The token is left out on purpose of display: only name, email and zone are shown, straight
  // from memory without a console request.
  printKeyValues(context, {{"Agent Name", auth.AgentName}, {"Email", auth.Email}, {"Zone", auth.Zone}});
}

void RunPlan(CommandContext& context, const std::vector<std::string>&) {
  auto result = context.Console().GetPlan();
  if (!result) PrintfErrorAndExit(&context.ErrOut(), "error: %s", result.error().Text().c_str());
  // `plan`, `limits` and `balance` are references into `result`, so `result` has to live until the
  // last table is printed. Reaching this line also relies on the error branch above not returning.
  const console::Plan& plan = result->Plan;
  const console::Limit& limits = plan.Limits;
  heading(context, "");
  heading(context, "Plan Details:");
  heading(context, "-------------");
  printKeyValues(context, {
                              {"Plan Name", plan.Name},
                              {"End-to-End Encryption", plan.Allow.E2EEncryption ? "Allowed" : "Not Allowed"},
                              {"Custom Domains", limits.Domain},
                              {"Bandwidth", limits.Bandwidth},
                              {"Data", limits.Data},
                              {"Allowed Alive Connections", limits.AliveConnection},
                              {"Connections / Minute", limits.Connection},
                              {"Requests / Minute", limits.Request},
                              {"Allowed Agents", limits.Agent},
                              {"Allowed Endpoints", limits.Endpoint},
                          });
  const console::Balance& balance = result->Balance;
  heading(context, "Balance Details:");
  heading(context, "----------------");
  printKeyValues(context, {
                              {"Plan Status", balance.IsValid() ? "Active" : "Expired"},
                              {"Valid Till", common::FormatRfc1123Local(balance.ValidTill.ToSys())},
                              {"Data Balance", common::BytesConvert(static_cast<std::uint64_t>(balance.DataBalance))},
                              {"Extra Data Balance",
                               common::BytesConvert(static_cast<std::uint64_t>(balance.ExtraDataBalance))},
                          });
}

void RunGetZone(CommandContext& context, const std::vector<std::string>&) {
  auto zones = context.Console().GetZones();
  if (!zones) {
    PrintfError(&context.ErrOut(), "error: %s", zones.error().Text().c_str());
    return;
  }
  std::vector<PrintRecord> list;
  // Each record carries the zone in both its JSON and its YAML form, because the output format is
  // only applied later, in print.
  for (const auto& zone : *zones) list.push_back({console::ToJsonValue(zone), console::ZoneYamlValue(zone)});
  print(context, {{.Title = "name", .KeyPath = "name"}, {.Title = "description", .KeyPath = "description"}}, list,
        false);
}

void RunSetZone(CommandContext& context, const std::vector<std::string>& args) {
  // The at(0) relies on the kExactlyOne rule declared for "set zone", which RunCommandLine checks
  // before calling; with no argument it would throw std::out_of_range.
  const std::string wanted = trimmedLower(args.at(0));
  auto zones = context.Console().GetZones();
  if (!zones) {
    PrintfError(&context.ErrOut(), "error: %s", zones.error().Text().c_str());
    return;
  }
  // The name must match a listed zone exactly, so agent_auth and the config file stay unchanged
  // for an unknown one.
  bool known = std::ranges::any_of(*zones, [&](const console::Zone& zone) { return zone.Name == wanted; });
  if (!known) {
    PrintfError(&context.ErrOut(), "The selected zone '%s' is not available", wanted.c_str());
    return;
  }
  context.agent_auth.Zone = wanted;
  WriteConfigFile(context.config_path, context.agent_auth, context.ErrOut());
}

void RunZone(CommandContext& context, const std::vector<std::string>&) {
  Printf(&context.Out(), "Current zone: %s", context.agent_auth.Zone.c_str());
}

void RunVersion(CommandContext& context, const std::vector<std::string>&) {
  const console::ClientVersion version = console::CurrentClientVersion();
  print(context,
        {{.Title = "version", .KeyPath = "version"},
         {.Title = "git commit", .KeyPath = "gitCommit"},
         {.Title = "build date", .KeyPath = "buildDate"},
         {.Title = "platform", .KeyPath = "platform"},
         {.Title = "arch", .KeyPath = "arch"}},
        {{console::ToJsonValue(version), console::ClientVersionYamlValue(version)}}, false);
}

void RunUpdate(CommandContext& context, const std::vector<std::string>&) {
  if (auto updated = console::Update(context.Console(), context.Out(), context.update.force); !updated) {
    // The message is passed as an argument rather than as the format, so a percent sign in it
    // cannot be taken for a conversion.
    PrintfErrorAndExit(&context.ErrOut(), "%s", updated.error().Text().c_str());
  }
}

}  // namespace kyr::cli
