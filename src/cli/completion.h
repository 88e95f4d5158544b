// Shell completion scripts for the command tree.
#pragma once

#include <string>
#include <string_view>

#include "cli/command_spec.h"

namespace kyr::cli {

inline constexpr std::string_view kCompletionShells[] = {"bash", "zsh", "fish", "powershell"};

// The completion script of `shell` (one of kCompletionShells) for the tree under `root`.
std::string CompletionScript(const CommandSpec& root, std::string_view shell);

}  // namespace kyr::cli
