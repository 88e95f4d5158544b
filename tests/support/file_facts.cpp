/*
 * Reads a file through a string stream, and takes its mode from stat, which follows symbolic
 * links.
 */
#include "support/file_facts.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace kyr::test {

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned FileMode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type and the set-id and sticky bits: 0100600 becomes 0600.
  return st.st_mode & 0777;
}

}  // namespace kyr::test
