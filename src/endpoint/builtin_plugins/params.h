// Reading the parameter map that a proxy configuration gives its plug-in.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "engine/plugin/plugin.h"

namespace kyr::endpoint::builtin_plugins {

using engine::plugin::Params;

// The value under `key`; "" when the key is absent.
std::string Param(const Params& params, std::string_view key);

// The request headers that "plugin_header_<Name>" keys set, by canonical name ("x-from" ->
// "X-From"). A key whose name part is not a valid header name is left out: it would break the
// request it was put into.
std::map<std::string, std::string> RequestHeaderParams(const Params& params);

}  // namespace kyr::endpoint::builtin_plugins
