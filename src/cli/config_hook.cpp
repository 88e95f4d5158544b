/*
 * Joins path lookup and credential loading for one command, keeping the write path in the context
 * for later.
 */
#include "cli/config_hook.h"

#include <cstdlib>
#include <ostream>

#include "cli/config_file.h"

namespace kyr::cli {

void initConfig(CommandContext& context) {
  auto location = ResolveConfigLocation(context.global.config);
  if (!location) {
    context.ErrOut() << "Error: " << location.error().Text() << "\n";
    // _Exit does not flush streams, so the message has to be pushed out first.
    context.ErrOut().flush();
    std::_Exit(1);
  }
  context.config_path = location->write_path;
  LoadConfig(*location, context.agent_auth, context.ErrOut());
}

}  // namespace kyr::cli
