/*
 * Renders directory entries as an HTML list of links sorted by name, and escapes paths for use in
 * URLs. An entry's name is escaped twice over, once as a URL for the link and once as HTML for the
 * visible text.
 */
#include "endpoint/file_browser/dir_listing.h"
#include "common/http_text.h"

#include <algorithm>

namespace kyr::endpoint::file_browser {
namespace {

bool keepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string EscapeUrlPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto colon = path.find(':');
  // "a:b/c" becomes "./a:b/c", while "x/a:b" stays as it is because a slash comes before the
  // colon.
  if (colon != std::string_view::npos && path.substr(0, colon).find('/') == std::string_view::npos) out = "./";
  // Taking the bytes as unsigned keeps the index `c >> 4` within 0 to 15; a space (0x20) becomes
  // "%20".
  for (unsigned char c : path) {
    if (keepInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string RenderDirListing(std::vector<DirEntry> entries) {
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  std::string out = "<pre>\n";
  for (const auto& e : entries) {
    std::string name = e.is_dir ? e.name + "/" : e.name;
    out += "<a href=\"" + EscapeUrlPath(name) + "\">" + common::HtmlEscape(name) + "</a>\n";
  }
  out += "</pre>\n";
  return out;
}

}  // namespace kyr::endpoint::file_browser
