// "socks5": a SOCKS version 5 server (RFC 1928) on each work connection, with user name and
// password authentication (RFC 1929) when configured. CONNECT only.
#pragma once

#include <memory>

#include "common/result.h"
#include "engine/plugin/plugin.h"

namespace kyr::endpoint::builtin_plugins {

// Parameters: "plugin_user", "plugin_passwd"; when either is set, clients must authenticate
// with both.
Result<std::shared_ptr<engine::plugin::Plugin>> NewSocks5Plugin(const engine::plugin::Params& params);

}  // namespace kyr::endpoint::builtin_plugins
