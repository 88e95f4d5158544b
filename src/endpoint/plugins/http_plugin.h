// "http_kyr" and "https_kyr": the endpoint router on a local HTTP or HTTPS server.
#pragma once

#include <memory>

#include "common/result.h"
#include "endpoint/plugins/plugin_runtime.h"
#include "engine/plugin/plugin.h"

namespace kyr::endpoint::plugins {

inline constexpr const char* kHttpPluginName = "http_kyr";
inline constexpr const char* kHttpsPluginName = "https_kyr";
// Where "https_kyr" finds (or generates) its certificate, relative to the working directory.
inline constexpr const char* kHttpsCertDir = "./cert";

// Both read "plugin_config" as a PluginHttp document. Errors, in the order they are checked:
// the decoding error, "no endpoints provided", the listen error, the router's error, and for
// HTTPS the certificate error.
Result<std::shared_ptr<engine::plugin::Plugin>> NewHttpPlugin(PluginRuntime& runtime, const engine::plugin::Params& params);
Result<std::shared_ptr<engine::plugin::Plugin>> NewHttpsPlugin(PluginRuntime& runtime, const engine::plugin::Params& params);

}  // namespace kyr::endpoint::plugins
