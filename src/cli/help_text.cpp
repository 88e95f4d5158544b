/*
 * Builds usage and help text from a path of command specs that runs from the root to the command
 * in question. The last element supplies the command's own sections; those before it add the
 * leading words of the command line and the persistent flags it inherits. Most sections begin with
 * their own line breaks, but a flag block also ends with one, and the spacing after it depends on
 * that.
 */
#include "cli/help_text.h"

#include <algorithm>

namespace kyr::cli {
namespace {

// A bool flag takes no value, so it gets an empty name and flagLines prints nothing after the
// flag.
std::string flagTypeName(const FlagSpec& flag) {
  if (std::holds_alternative<std::string*>(flag.target)) return "string";
  if (std::holds_alternative<std::vector<std::string>*>(flag.target)) return "stringArray";
  return "";
}

// Flags in name order, one per line, their help texts aligned in one column.
std::string flagLines(std::vector<const FlagSpec*> flags) {
  std::ranges::sort(flags, {}, [](const FlagSpec* flag) { return flag->name; });
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t width = 0;
  for (const auto* flag : flags) {
    // Both prefixes are eight characters wide, so the long names line up with or without a short
    // form.
    std::string left = flag->short_name ? std::string("  -") + flag->short_name + ", --" : std::string("      --");
    left += flag->name;
    if (auto type = flagTypeName(*flag); !type.empty()) left += " " + type;
    std::string right = flag->help;
    if (!flag->default_text.empty()) right += " (default \"" + flag->default_text + "\")";
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (const auto& [left, right] : lines) {
    out += left;
    // Three spaces follow the widest left part. If that is 21 characters, one of 13 gets 21 - 13 +
    // 3 = 11.
    out.append(width - left.size() + 3, ' ');
    out += right + "\n";
  }
  return out;
}

}  // namespace

std::string CommandLineOf(const CommandPath& path) {
  std::string line;
  for (const auto* command : path) {
    if (!line.empty()) line += ' ';
    // The declared name is used, so a command reached through an alias appears under its real one.
    line += command->use;
  }
  return line;
}

std::string UsageText(const CommandPath& path) {
  // `path` must hold at least one command.
  const CommandSpec& command = *path.back();
  const std::string line = CommandLineOf(path);
  std::string out = "Usage:";
  if (command.Runnable()) out += "\n  " + line + " [flags]";
  if (!command.children.empty()) out += "\n  " + line + " [command]";
  if (!command.aliases.empty()) {
    out += "\n\nAliases:\n  " + command.use;
    for (const auto& alias : command.aliases) out += ", " + alias;
  }
  if (!command.example.empty()) out += "\n\nExamples:\n" + command.example;
  if (!command.children.empty()) {
    std::vector<const CommandSpec*> children;
    // The name column is at least 11 wide: `get` is followed by 11 - 3 + 1 = 9 spaces. A longer
    // name widens the column for all children.
    std::size_t width = 11;
    for (const auto& child : command.children) {
      children.push_back(&child);
      width = std::max(width, child.use.size());
    }
    std::ranges::sort(children, {}, [](const CommandSpec* child) { return child->use; });
    out += "\n\nAvailable Commands:";
    for (const auto* child : children) {
      out += "\n  " + child->use + std::string(width - child->use.size() + 1, ' ') + child->short_text;
    }
  }
  std::vector<const FlagSpec*> local;
  for (const auto& flag : command.flags) local.push_back(&flag);
  std::vector<const FlagSpec*> inherited;
  // Stops before the last element, whose flags are already in `local`.
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    for (const auto& flag : path[i]->flags) {
      if (flag.persistent) inherited.push_back(&flag);
    }
  }
  if (!local.empty()) out += "\n\nFlags:\n" + flagLines(local);
  // After local flags the text already ends with a line break, so one more gives the blank line;
  // otherwise two are needed.
  if (!inherited.empty()) out += (local.empty() ? "\n\n" : "\n") + std::string("Global Flags:\n") + flagLines(inherited);
  if (!command.children.empty()) {
    // Without flags the text still lacks its closing line break; adding it here keeps a blank line
    // before the hint.
    if (local.empty() && inherited.empty()) out += "\n";
    out += "\nUse \"" + line + " [command] --help\" for more information about a command.\n";
  } else if (local.empty() && inherited.empty()) {
    out += "\n";
  }
  return out;
}

std::string HelpText(const CommandPath& path) {
  const CommandSpec& command = *path.back();
  std::string out;
  if (!command.short_text.empty()) out += command.short_text + "\n\n";
  return out + UsageText(path);
}

}  // namespace kyr::cli
