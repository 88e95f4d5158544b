/*
 * Flattens the command tree into a list of nodes plus an alias map, then renders that data as the
 * completion script of one shell. Each node is keyed by its space-separated path; the bash, zsh
 * and PowerShell scripts append each typed word to the current path and look the result up, while
 * fish gets one `complete` line for each command and flag of a node. The scripts assume the
 * literal name `keloway`, so the root's `use` has to be that word. Flags are held as pointers into
 * the caller's tree, which must outlive the rendering.
 */
#include "cli/completion.h"

#include <functional>
#include <map>
#include <vector>

namespace kyr::cli {
namespace {

// One command of the tree as the scripts see it: its words and what may follow it.
struct Node {
  std::string path;
  std::vector<std::pair<std::string, std::string>> commands;  // name, description
  std::vector<const FlagSpec*> flags;                         // own and inherited
};

struct Tree {
  std::vector<Node> nodes;
  std::map<std::string, std::string> aliases;  // "keloway get zones" -> "keloway get zone"
};

// `inherited` is passed by value: each call extends its own copy, so a persistent flag reaches the
// command's descendants but not its siblings.
void collect(const CommandSpec& command, const std::string& path, std::vector<const FlagSpec*> inherited, Tree& tree) {
  Node node{.path = path};
  for (const auto& flag : command.flags) node.flags.push_back(&flag);
  node.flags.insert(node.flags.end(), inherited.begin(), inherited.end());
  // Done after the node has taken the inherited list; the other way round, the command's own
  // persistent flags would be listed twice.
  for (const auto& flag : command.flags) {
    if (flag.persistent) inherited.push_back(&flag);
  }
  for (const auto& child : command.children) {
    node.commands.emplace_back(child.use, child.short_text);
    // Keys hold the parent's real path, not its aliases. That is enough because a walk swaps an
    // alias for its target before it appends the next word: after `keloway get zones` it stands at
    // `keloway get zone`.
    for (const auto& alias : child.aliases) tree.aliases[path + " " + alias] = path + " " + child.use;
  }
  tree.nodes.push_back(node);
  for (const auto& child : command.children) collect(child, path + " " + child.use, inherited, tree);
}

// `escaped_quote` replaces each quote inside the text and differs by shell. With the POSIX form,
// `it's` becomes `'it'\''s'`: the string is closed, a literal quote added and the string reopened.
std::string quoteSingle(std::string_view text, std::string_view escaped_quote) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += escaped_quote;
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Each flag gives its long form and, if it has one, its short form. The PowerShell writer splits
// the list at spaces again, so no name may contain one.
std::string wordsOf(const Node& node) {
  std::string words;
  auto add = [&](const std::string& word) {
    if (!words.empty()) words += ' ';
    words += word;
  };
  for (const auto& [name, description] : node.commands) add(name);
  for (const auto* flag : node.flags) {
    add("--" + flag->name);
    if (flag->short_name) add(std::string("-") + flag->short_name);
  }
  return words;
}

// Bash and zsh share the walk: follow the typed words down the tree, then offer the words of
// the command reached; `offer` turns a quoted word list into the shell's offering statement.
std::string shellCases(const Tree& tree, const std::function<std::string(const std::string&)>& offer) {
  auto quote = [](std::string_view text) { return quoteSingle(text, "'\\''"); };
  // The text starts inside a loop that the caller's script has already opened with `do`, and
  // closes it with `done`. The caller must also have set `cmd_path` and `word`.
  std::string out = "    case \"$cmd_path $word\" in\n";
  for (const auto& node : tree.nodes) {
    // The root's path has no space while the matched text always has one, so a case for it could
    // never apply.
    if (node.path.find(' ') == std::string::npos) continue;
    out += "      " + quote(node.path) + ") cmd_path=" + quote(node.path) + " ;;\n";
  }
  for (const auto& [alias, target] : tree.aliases) {
    out += "      " + quote(alias) + ") cmd_path=" + quote(target) + " ;;\n";
  }
  // A word that matches no case leaves cmd_path where it was, which is how flags are passed over.
  out += "    esac\n  done\n  case \"$cmd_path\" in\n";
  for (const auto& node : tree.nodes) {
    out += "    " + quote(node.path) + ") " + offer(quote(wordsOf(node))) + " ;;\n";
  }
  out += "  esac\n";
  return out;
}

std::string bashScript(const Tree& tree) {
  std::string out = "# bash completion for keloway\n_keloway() {\n";
  out += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" cmd_path=keloway word i\n";
  // The walk starts after the program name and stops before the word being typed, which serves as
  // the prefix for compgen instead.
  out += "  for ((i = 1; i < COMP_CWORD; i++)); do\n    word=\"${COMP_WORDS[i]}\"\n";
  out += shellCases(tree, [](const std::string& words) { return "COMPREPLY=($(compgen -W " + words + " -- \"$cur\"))"; });
  return out + "}\ncomplete -F _keloway keloway\n";
}

std::string zshScript(const Tree& tree) {
  // compinit looks for `#compdef` on the first line of a completion file, so nothing may be
  // written before it.
  std::string out = "#compdef keloway\n# zsh completion for keloway\n_keloway() {\n";
  // zsh counts `words` from 1, so the program name is `words[1]` and the walk starts at 2.
  out += "  local cmd_path=keloway word i\n  for ((i = 2; i < CURRENT; i++)); do\n    word=\"${words[i]}\"\n";
  out += shellCases(tree, [](const std::string& words) { return "compadd -- ${=:-" + words + "}"; });
  return out + "}\ncompdef _keloway keloway\n";
}

std::string fishScript(const Tree& tree) {
  std::string out = "# fish completion for keloway\ncomplete -c keloway -f\n";
  for (const auto& node : tree.nodes) {
    // For `keloway get zone` this leaves ` get zone`, and the part from its last space, ` zone`,
    // supplies both the separator and the argument of the condition. The root leaves nothing and
    // gets the condition that holds until a subcommand is typed.
    std::string rest = node.path.substr(std::string("keloway").size());
    std::string condition;
    if (rest.empty()) {
      condition = "__fish_use_subcommand";
    } else {
      condition = "__fish_seen_subcommand_from" + rest.substr(rest.rfind(' '));
    }
    for (const auto& [name, description] : node.commands) {
      out += "complete -c keloway -n " + quoteSingle(condition, "\\'") + " -a " + name + " -d " +
             quoteSingle(description, "\\'") + "\n";
    }
    for (const auto* flag : node.flags) {
      out += "complete -c keloway -n " + quoteSingle(condition, "\\'") + " -l " + flag->name;
      if (flag->short_name) out += std::string(" -s ") + flag->short_name;
      // A bool flag is a switch; the other targets take a value, which `-r` tells fish to require.
      if (!std::holds_alternative<bool*>(flag->target)) out += " -r";
      out += " -d " + quoteSingle(flag->help, "\\'") + "\n";
    }
  }
  return out;
}

std::string powershellScript(const Tree& tree) {
  std::string out = "# powershell completion for keloway\n";
  out += "Register-ArgumentCompleter -Native -CommandName 'keloway' -ScriptBlock {\n";
  out += "  param($wordToComplete, $commandAst, $cursorPosition)\n  $commands = @{\n";
  for (const auto& node : tree.nodes) {
    out += "    " + quoteSingle(node.path, "''") + " = @(";
    std::string words = wordsOf(node);
    bool first = true;
    // For `get --help` (10 characters) the passes take 0 to 3 and 4 to 10, then `pos` becomes 11
    // and the loop ends. An empty list makes one pass that adds nothing and gives `@()`.
    for (std::size_t pos = 0; pos <= words.size();) {
      std::size_t end = words.find(' ', pos);
      if (end == std::string::npos) end = words.size();
      if (end > pos) {
        out += (first ? "" : ", ") + quoteSingle(words.substr(pos, end - pos), "''");
        first = false;
      }
      pos = end + 1;
    }
    out += ")\n";
  }
  out += "  }\n  $aliases = @{\n";
  for (const auto& [alias, target] : tree.aliases) {
    out += "    " + quoteSingle(alias, "''") + " = " + quoteSingle(target, "''") + "\n";
  }
  // `$commands` has an entry for the root too, so the lookup after the loop finds a list even when
  // no typed word matched.
  out += R"(  }
  $path = 'keloway'
  foreach ($element in ($commandAst.CommandElements | Select-Object -Skip 1)) {
    $word = $element.ToString()
    if ($element.Extent.StartOffset -ge $cursorPosition) { break }
    if ($word -eq $wordToComplete) { break }
    $candidate = "$path $word"
    if ($aliases.ContainsKey($candidate)) { $candidate = $aliases[$candidate] }
    if ($commands.ContainsKey($candidate)) { $path = $candidate }
  }
  $commands[$path] | Where-Object { $_ -like "$wordToComplete*" } | ForEach-Object {
    [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
  }
}
)";
  return out;
}

}  // namespace

std::string CompletionScript(const CommandSpec& root, std::string_view shell) {
  Tree tree;
  collect(root, root.use, {}, tree);
  if (shell == "bash") return bashScript(tree);
  if (shell == "zsh") return zshScript(tree);
  if (shell == "fish") return fishScript(tree);
  if (shell == "powershell") return powershellScript(tree);
  // An unknown shell name gives an empty script, not an error.
  return "";
}

}  // namespace kyr::cli
