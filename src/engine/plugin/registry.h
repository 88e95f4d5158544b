// The process-wide table of plug-ins by name. Plug-ins register once during start-up, before
// any proxy starts; afterwards the table is only read, without a lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "engine/plugin/plugin.h"

namespace kyr::engine::plugin {

using Creator = std::function<Result<std::shared_ptr<Plugin>>(const Params& params)>;

// A later registration under the same name replaces the earlier one.
void Register(std::string name, Creator creator);

// Calls the creator registered under `name` with `params` and returns what it returns.
Result<std::shared_ptr<Plugin>> Create(std::string_view name, const Params& params);

}  // namespace kyr::engine::plugin
