// "end2end_kyr": the endpoint router behind TLS that ends on the agent, with the agent's own
// certificate from files or from an ACME authority.
#pragma once

#include <memory>

#include "common/result.h"
#include "endpoint/plugins/plugin_runtime.h"
#include "engine/plugin/plugin.h"

namespace kyr::endpoint::plugins {

inline constexpr const char* kEnd2EndPluginName = "end2end_kyr";
// The certificate directory when the configuration names no known provider.
inline constexpr const char* kEnd2EndDefaultCertDir = "./certs";

// Reads "plugin_config" as a PluginEnd2End document. Errors, in the order they are checked:
// decoding, "no endpoints provided", "certDir is required", "certProvider is required",
// "certEmail is required", the listen error, the router's error, the certificate error.
Result<std::shared_ptr<engine::plugin::Plugin>> NewEnd2EndPlugin(PluginRuntime& runtime,
                                                                 const engine::plugin::Params& params);

}  // namespace kyr::endpoint::plugins
