// keloway: publishes services of a private network on public host names.
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "cli/command_line.h"
#include "endpoint/builtin_plugins/register_builtin_plugins.h"

int main(int argc, char** argv) {
  // The process-wide generator behind rand() starts from the current time in nanoseconds.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::srand(static_cast<unsigned>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  // Every plug-in a proxy configuration may name is known before any command runs.
  kyr::endpoint::builtin_plugins::RegisterBuiltinPlugins();
  kyr::cli::IOStreams streams{&std::cin, &std::cout, &std::cerr};
  return kyr::cli::Execute(streams, argc, argv);
}
