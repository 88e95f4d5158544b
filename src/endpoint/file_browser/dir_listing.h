// The page answering a directory without "index.html": one link per entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kyr::endpoint::file_browser {

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// A URL path escaped for use in a link or a Location: bytes outside letters, digits and
// "-_.~$&+,/:;=@" become "%XX"; a first segment holding ":" gets "./" in front so that it
// is not read as a scheme.
std::string EscapeUrlPath(std::string_view path);

// "<pre>\n", one "<a href=\"name\">name</a>\n" line per entry sorted by name (directories
// with "/" appended), "</pre>\n".
std::string RenderDirListing(std::vector<DirEntry> entries);

}  // namespace kyr::endpoint::file_browser
