/*
 * Converts level names to levels, and levels to the tags that mark them in text.
 */
#include "engine/log/level.h"

namespace kyr::engine::log {

Level ParseLevel(std::string_view name) {
  if (name == "error") return Level::kError;
  if (name == "info") return Level::kInfo;
  if (name == "debug") return Level::kDebug;
  if (name == "trace") return Level::kTrace;
  // Matching is exact, so "INFO", an empty name or an unknown one gives warn.
  return Level::kWarn;
}

std::string_view LevelTag(Level level) {
  switch (level) {
    case Level::kError: return "[E] ";
    case Level::kWarn: return "[W] ";
    case Level::kInfo: return "[I] ";
    case Level::kDebug: return "[D] ";
    case Level::kTrace: return "[T] ";
  }
  return "[W] ";
}

}  // namespace kyr::engine::log
