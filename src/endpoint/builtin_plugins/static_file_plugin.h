// "static_file": a file server for GET requests on the work connections.
#pragma once

#include <memory>

#include "common/result.h"
#include "engine/plugin/plugin.h"

namespace kyr::endpoint::builtin_plugins {

// Parameters: "plugin_local_path" (the root; empty is the working directory),
// "plugin_strip_prefix" (files are served under "/<prefix>/" with the prefix removed; under
// "/" when empty), "plugin_http_user" and "plugin_http_passwd" (Basic authentication when
// either is set). Responses are gzip-compressed for clients that accept it.
Result<std::shared_ptr<engine::plugin::Plugin>> NewStaticFilePlugin(const engine::plugin::Params& params);

}  // namespace kyr::endpoint::builtin_plugins
