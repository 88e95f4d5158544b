// "http_proxy": an HTTP forward proxy on the work connections, for absolute-form requests and
// CONNECT tunnels.
#pragma once

#include <memory>

#include "common/result.h"
#include "engine/plugin/plugin.h"

namespace kyr::endpoint::builtin_plugins {

// Parameters: "plugin_http_user", "plugin_http_passwd". When either is set, every request
// must carry them as Basic credentials in Proxy-Authorization, or it is answered 407.
Result<std::shared_ptr<engine::plugin::Plugin>> NewHTTPProxyPlugin(const engine::plugin::Params& params);

}  // namespace kyr::endpoint::builtin_plugins
