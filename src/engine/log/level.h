// Severity of engine log lines.
#pragma once

#include <string_view>

namespace kyr::engine::log {

// Ordered from most to least severe; a line is written when its level is at or above the
// configured threshold.
enum class Level { kError = 0, kWarn = 1, kInfo = 2, kDebug = 3, kTrace = 4 };

// "error", "info", "debug", "trace"; anything else (including "warn") means warnings.
Level ParseLevel(std::string_view name);
// The tag written in each line: "[E] ", "[W] ", "[I] ", "[D] ", "[T] ".
std::string_view LevelTag(Level level);

}  // namespace kyr::engine::log
