#include "support/process_resources.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kyr::test {

std::size_t OpenDescriptorCount() {
  std::size_t n = 0;
  // The iterator's own descriptor is one of the entries.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;
}

std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace kyr::test
