/*
 * Maps plug-in names to creator functions and builds a plug-in by looking its name up, with an
 * error for an unknown one.
 */
#include "engine/plugin/registry.h"

#include <map>

namespace kyr::engine::plugin {
namespace {

// Built on first use, so registering during static initialization works too. The transparent
// std::less<> lets find take a string_view without a copy.
std::map<std::string, Creator, std::less<>>& creators() {
  static std::map<std::string, Creator, std::less<>> table;
  return table;
}

}  // namespace

void Register(std::string name, Creator creator) { creators()[std::move(name)] = std::move(creator); }

Result<std::shared_ptr<Plugin>> Create(std::string_view name, const Params& params) {
  auto& table = creators();
  auto it = table.find(name);
  if (it == table.end()) return Fail("plugin [" + std::string(name) + "] is not registered");
  return it->second(params);
}

}  // namespace kyr::engine::plugin
