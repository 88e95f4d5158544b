// Where the built-in plug-ins write: the engine's log, without a proxy's prefixes (the plug-in
// interface hands them no logger).
#pragma once

#include <string_view>

#include "engine/log/logger.h"

namespace kyr::endpoint::builtin_plugins {

const engine::log::Logger& PluginLog();

// For the `error_log` of the plug-ins' HTTP servers and proxies: each line as a warning.
void LogHttpError(std::string_view line);

}  // namespace kyr::endpoint::builtin_plugins
