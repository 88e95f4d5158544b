/*
 * Holds the one logger the plug-ins share, created on first use.
 */
#include "endpoint/builtin_plugins/plugin_log.h"

#include <string>

namespace kyr::endpoint::builtin_plugins {

const engine::log::Logger& PluginLog() {
  static const engine::log::Logger logger;
  return logger;
}

// Passed as an argument, so a "%" in the line stays plain text.
void LogHttpError(std::string_view line) { PluginLog().Warnf("%s", std::string(line)); }

}  // namespace kyr::endpoint::builtin_plugins
