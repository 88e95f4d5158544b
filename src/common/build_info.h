#pragma once

namespace kyr {
// Set at build time from the project version and the git checkout (see cmake/build_info.cmake).
extern const char* const kBuildVersion;
extern const char* const kBuildGitCommit;
extern const char* const kBuildDate;
}  // namespace kyr
