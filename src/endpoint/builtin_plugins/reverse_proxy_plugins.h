// "http2https", "https2http" and "https2https": an HTTP or HTTPS server on the work connections
// that forwards every request by reverse proxy to a local HTTP or HTTPS service.
#pragma once

#include <memory>

#include "common/result.h"
#include "engine/plugin/plugin.h"

namespace kyr::endpoint::builtin_plugins {

// Parameters: "plugin_local_addr" (required), "plugin_host_header_rewrite",
// "plugin_header_<Name>"; the HTTPS ones also "plugin_crt_path" and "plugin_key_path".
// The certificate of an HTTPS local service is not verified.
Result<std::shared_ptr<engine::plugin::Plugin>> NewHTTP2HTTPSPlugin(const engine::plugin::Params& params);
Result<std::shared_ptr<engine::plugin::Plugin>> NewHTTPS2HTTPPlugin(const engine::plugin::Params& params);
Result<std::shared_ptr<engine::plugin::Plugin>> NewHTTPS2HTTPSPlugin(const engine::plugin::Params& params);

}  // namespace kyr::endpoint::builtin_plugins
