/*
 * Normalises slash-separated paths purely as text, without looking at the file system. One pass
 * copies segments to an output string and cuts it back on "..", and the URL form adds a root
 * before that pass and restores a trailing slash after it.
 */
#include "common/path_clean.h"

namespace kyr::common {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // Where ".." may no longer back up: after the root, or after leading ".." of a relative path.
  std::size_t dotdot = out.size();
  std::size_t i = rooted ? 1 : 0;
  while (i < path.size()) {
    // The order of the tests matters: a point that ends the path is taken by the "." case, so the
    // ".." case can read path[i + 1].
    if (path[i] == '/') {
      ++i;
    } else if (path[i] == '.' && (i + 1 == path.size() || path[i + 1] == '/')) {
      ++i;
    } else if (path[i] == '.' && path[i + 1] == '.' && (i + 2 == path.size() || path[i + 2] == '/')) {
      i += 2;
      if (out.size() > dotdot) {
        // Cuts back to the slash before the last segment: "/a/b" becomes "/a", while "/a" stops at
        // dotdot and leaves "/".
        std::size_t cut = out.size() - 1;
        while (cut > dotdot && out[cut] != '/') --cut;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (i < path.size() && path[i] != '/') out.push_back(path[i++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string CleanUrlPath(std::string_view path) {
  if (path.empty()) return "/";
  // Declared outside the block because path may view it until the end of the function.
  std::string rooted;
  if (path.front() != '/') {
    rooted.reserve(path.size() + 1);
    rooted.push_back('/');
    rooted.append(path);
    path = rooted;
  }
  std::string clean = CleanPath(path);
  if (path.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

}  // namespace kyr::common
