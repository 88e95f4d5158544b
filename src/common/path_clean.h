// Lexical cleaning of slash-separated paths (URL paths, file paths below a served root).
#pragma once

#include <string>
#include <string_view>

namespace kyr::common {

// The shortest path equivalent to `path` by pure lexical processing: repeated slashes become
// one, "." segments go, each ".." removes the segment before it, ".." at the start of a rooted
// path goes, and a trailing slash goes except on "/". The empty path cleans to ".".
std::string CleanPath(std::string_view path);

// The form an HTTP router compares: rooted, cleaned, and ending in "/" when `path` did
// (so "/a/" stays a directory path). The empty path gives "/".
std::string CleanUrlPath(std::string_view path);

}  // namespace kyr::common
