// keloway: publishes services of a private network on public host names.
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "agent/host_addresses.h"
#include "cli/command_line.h"
#include "endpoint/builtin_plugins/register_builtin_plugins.h"
#include "endpoint/plugins/register_endpoint_plugins.h"

namespace {

// What the endpoint plug-ins share for the life of the process. Never destroyed: engine
// threads may still serve through it while a fatal error ends the process.
kyr::endpoint::plugins::PluginRuntime& endpointRuntime() {
  static auto* runtime = new kyr::endpoint::plugins::PluginRuntime({
      .wan_ip = []() -> kyr::Result<std::string> {
        auto location = kyr::agent::GetLocation();
        if (!location) return kyr::Fail(location.error());
        return location->IP;
      },
      .lan_ip = [] { return kyr::agent::GetOutboundIP(); },
  });
  return *runtime;
}

}  // namespace

int main(int argc, char** argv) {
  // The process-wide generator behind rand() starts from the current time in nanoseconds.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::srand(static_cast<unsigned>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  // Every plug-in a proxy configuration may name is known before any command runs.
  kyr::endpoint::builtin_plugins::RegisterBuiltinPlugins();
  kyr::endpoint::plugins::RegisterEndpointPlugins(endpointRuntime());
  kyr::cli::IOStreams streams{&std::cin, &std::cout, &std::cerr};
  return kyr::cli::Execute(streams, argc, argv);
}
