// The TLS server configuration of the HTTPS plug-ins, from certificate and key files.
#pragma once

#include "common/result.h"
#include "endpoint/certs/tls_server_config.h"
#include "engine/plugin/plugin.h"

namespace kyr::endpoint::builtin_plugins {

// From the PEM files "plugin_crt_path" and "plugin_key_path"; fails with
// "gen TLS config error: <reason>".
Result<certs::TLSServerConfigPtr> ServerTLSConfig(const engine::plugin::Params& params);

}  // namespace kyr::endpoint::builtin_plugins
