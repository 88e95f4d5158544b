// "unix_domain_socket": joins each work connection with a new connection to a Unix-domain
// stream socket.
#pragma once

#include <memory>

#include "common/result.h"
#include "engine/plugin/plugin.h"

namespace kyr::endpoint::builtin_plugins {

// Parameter: "plugin_unix_path", which must be present.
Result<std::shared_ptr<engine::plugin::Plugin>> NewUnixDomainSocketPlugin(const engine::plugin::Params& params);

}  // namespace kyr::endpoint::builtin_plugins
