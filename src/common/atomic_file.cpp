#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace kyr::common {
namespace {

namespace fs = std::filesystem;

std::unexpected<Error> osError(const char* op, const fs::path& path, int error) {
  // System error texts in the lower-case style of the rest of the messages.
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Fail(std::string(op) + " " + path.string() + ": " + text, std::error_code(error, std::generic_category()));
}

// The file a chain of symbolic links ends in (which need not exist yet).
fs::path followLinks(fs::path path) {
  // The system's own limit on links in one lookup.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(path, ec)) break;
    fs::path next = fs::read_symlink(path, ec);
    if (ec) break;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path;
}

Result<void> writeAll(int fd, std::string_view content, const fs::path& path) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osError("write", path, errno);
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Makes the rename itself survive a crash; the new content is complete either way.
void syncDirectory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<void> WriteFileAtomically(const fs::path& path, std::string_view content, mode_t mode) {
  const fs::path target = followLinks(path);
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // Hidden, and unique so that two writers never share one temporary file.
  std::string temp = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);

  auto fail = [&](std::unexpected<Error> error) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return error;
  };
  // The temporary file starts owner-only, so the content is never readable by others.
  if (::fchmod(fd, mode) != 0) return fail(osError("chmod", path, errno));
  if (auto written = writeAll(fd, content, path); !written) return fail(std::unexpected(written.error()));
  if (::fsync(fd) != 0) return fail(osError("sync", path, errno));
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(osError("close", path, errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(osError("rename", path, errno));
  syncDirectory(dir);
  return {};
}

}  // namespace kyr::common
