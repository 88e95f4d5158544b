// What this process holds of the system, for leak checks: open descriptors and resident memory.
#pragma once

#include <cstddef>

namespace kyr::test {

// Entries of /proc/self/fd, not counting the one used to list them.
std::size_t OpenDescriptorCount();
// Resident set size in bytes, from /proc/self/statm.
std::size_t ResidentBytes();

}  // namespace kyr::test
