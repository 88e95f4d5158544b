#include "cli/command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>

#include "cli/command_tree.h"
#include "cli/config_hook.h"
#include "cli/help_text.h"

namespace kyr::cli {
namespace {

struct BoundCommand {
  const CommandSpec* decl = nullptr;
  bool help = false;
  std::vector<std::string> args;
  std::vector<std::pair<const FlagSpec*, const CLI::Option*>> required;
};

// The parser's view of the tree: one CLI11 app per command, with the state it fills in.
class Parser {
 public:
  explicit Parser(const CommandSpec& root) : app_(root.short_text, root.use) { bind(app_, root); }

  CLI::App& App() { return app_; }
  BoundCommand& Bound(const CLI::App* app) { return bound_.at(app); }

  // The commands selected so far, root first (also after a parse error).
  std::vector<CLI::App*> SelectedApps() {
    std::vector<CLI::App*> apps = {&app_};
    while (true) {
      auto subcommands = apps.back()->get_subcommands();
      if (subcommands.empty()) break;
      apps.push_back(subcommands.front());
    }
    return apps;
  }

  CommandPath PathOf(const std::vector<CLI::App*>& apps) {
    CommandPath path;
    for (auto* app : apps) path.push_back(bound_.at(app).decl);
    return path;
  }

 private:
  void bind(CLI::App& app, const CommandSpec& decl) {
    BoundCommand& bound = bound_[&app];
    bound.decl = &decl;
    app.set_help_flag();
    app.fallthrough();
    app.allow_extras(false);
    // Once a command word has been taken at this level, later words are arguments, not
    // sibling commands ("keloway set zone info" sets the zone named info).
    if (!decl.children.empty()) app.require_subcommand(0, 1);
    for (const auto& alias : decl.aliases) app.alias(alias);
    for (const auto& flag : decl.flags) {
      std::string names = flag.short_name ? std::string("-") + flag.short_name + ",--" + flag.name : "--" + flag.name;
      CLI::Option* option = nullptr;
      if (flag.name == "help") {
        option = app.add_flag(names, bound.help);
      } else if (auto* text = std::get_if<std::string*>(&flag.target)) {
        option = app.add_option(names, **text);
      } else if (auto* on = std::get_if<bool*>(&flag.target)) {
        option = app.add_flag(names, **on);
      } else if (auto* list = std::get_if<std::vector<std::string>*>(&flag.target)) {
        // One value per occurrence; commas stay inside the value.
        option = app.add_option(names, **list)->allow_extra_args(false);
      }
      if (flag.required) bound.required.emplace_back(&flag, option);
    }
    app.add_option("args", bound.args);
    for (const auto& child : decl.children) bind(*app.add_subcommand(child.use, child.short_text), child);
  }

  CLI::App app_;
  std::map<const CLI::App*, BoundCommand> bound_;
};

int usageError(CommandContext& context, const CommandPath& path, const std::string& message) {
  context.ErrOut() << "Error: " << message << "\n" << UsageText(path) << "\n";
  context.ErrOut().flush();
  return 1;
}

}  // namespace

int RunCommandLine(const CommandSpec& root, CommandContext& context, const std::vector<std::string>& args) {
  Parser parser(root);
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 consumes from the back
  try {
    parser.App().parse(reversed);
  } catch (const CLI::ParseError& error) {
    return usageError(context, parser.PathOf(parser.SelectedApps()), error.what());
  }

  auto apps = parser.SelectedApps();
  CommandPath path = parser.PathOf(apps);
  BoundCommand& command = parser.Bound(apps.back());
  if (apps.size() == 1 && !command.args.empty()) {
    return usageError(context, path, "unknown command \"" + command.args.front() + "\" for \"" + root.use + "\"");
  }
  bool help = std::ranges::any_of(apps, [&](const CLI::App* app) { return parser.Bound(app).help; });
  if (help || !command.decl->Runnable()) {
    context.Out() << HelpText(path);
    context.Out().flush();
    return 0;
  }

  initConfig(context);

  if (command.decl->args == ArgRule::kExactlyOne && command.args.size() != 1) {
    return usageError(context, path, "accepts 1 arg(s), received " + std::to_string(command.args.size()));
  }
  // The output and error writers of every command are the process's IOStreams; nothing to
  // switch here beyond what the context already holds.
  std::string missing;
  for (const auto& [flag, option] : command.required) {
    if (option->count() == 0) missing += (missing.empty() ? "\"" : ", \"") + flag->name + "\"";
  }
  if (!missing.empty()) return usageError(context, path, "required flag(s) " + missing + " not set");

  command.decl->run(context, command.args);
  return 0;
}

int Execute(IOStreams streams, int argc, const char* const* argv) {
  if (streams.In == nullptr || streams.Out == nullptr || streams.ErrOut == nullptr) {
    streams = IOStreams{&std::cin, &std::cout, &std::cerr};
  }
  CommandContext context;
  context.streams = streams;
  CommandSpec root = BuildCommandTree(context);
  AddBuiltinCommands(root);
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  int status = RunCommandLine(root, context, args);
  streams.Out->flush();
  streams.ErrOut->flush();
  return status;
}

}  // namespace kyr::cli
