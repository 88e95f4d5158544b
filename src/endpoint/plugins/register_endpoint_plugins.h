// Start-up registration of the agent's endpoint plug-ins.
#pragma once

#include "endpoint/plugins/plugin_runtime.h"

namespace kyr::endpoint::plugins {

// Registers "http_kyr", "https_kyr", "end2end_kyr" and "end2end_external_kyr" in the engine's
// plug-in registry, creating over `runtime`, which must outlive every plug-in they create.
// Call once at start-up, before any proxy configuration is applied.
void RegisterEndpointPlugins(PluginRuntime& runtime);

}  // namespace kyr::endpoint::plugins
