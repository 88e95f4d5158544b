/*
 * Binds endpoint plug-in names to factories in the engine's registry; a plug-in is built when its
 * factory is called with the params.
 */
#include "endpoint/plugins/register_endpoint_plugins.h"

#include "endpoint/plugins/end2end_plugin.h"
#include "endpoint/plugins/http_plugin.h"
#include "endpoint/plugins/tls_plugin.h"
#include "engine/plugin/registry.h"

namespace kyr::endpoint::plugins {

void RegisterEndpointPlugins(PluginRuntime& runtime) {
  using engine::plugin::Params;
  using engine::plugin::Register;
  // Each factory holds `runtime` by reference, so the object must neither move nor die while the
  // registrations stand.
  Register(kHttpPluginName, [&runtime](const Params& params) { return NewHttpPlugin(runtime, params); });
  Register(kHttpsPluginName, [&runtime](const Params& params) { return NewHttpsPlugin(runtime, params); });
  Register(kEnd2EndPluginName, [&runtime](const Params& params) { return NewEnd2EndPlugin(runtime, params); });
  Register(kTlsPluginName, [&runtime](const Params& params) { return NewTlsPlugin(runtime, params); });
}

}  // namespace kyr::endpoint::plugins
