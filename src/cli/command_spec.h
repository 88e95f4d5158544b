// The declared shape of the command tree: commands, their flags, argument rules and run
// functions. Parsing, help and completion are all derived from this one description.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "cli/command_context.h"

namespace kyr::cli {

enum class ArgRule { kAny, kExactlyOne };

struct FlagSpec {
  std::string name;  // long name without the dashes
  char short_name = 0;
  std::string help;
  // Where the parser stores the value; the type of the target is the type of the flag.
  std::variant<std::string*, bool*, std::vector<std::string>*> target;
  std::string default_text;  // as shown in help; empty shows no default
  bool persistent = false;   // also valid on every command below this one
  bool required = false;
};

struct CommandSpec {
  std::string use;
  std::vector<std::string> aliases;
  std::string short_text;
  std::string example;
  ArgRule args = ArgRule::kAny;
  RunFunction run;  // empty: the command prints its help
  std::vector<FlagSpec> flags;
  std::vector<CommandSpec> children;

  bool Runnable() const { return static_cast<bool>(run); }
};

// A command together with the commands above it, root first.
using CommandPath = std::vector<const CommandSpec*>;

}  // namespace kyr::cli
