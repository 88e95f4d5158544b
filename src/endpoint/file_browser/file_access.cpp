#include "endpoint/file_browser/file_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kyr::endpoint::file_browser {

OpenFile::~OpenFile() { ::close(fd_); }

std::shared_ptr<OpenFile> OpenFile::Open(const std::string& path, int& error) {
  // A name with a NUL can never exist; the system call would see a different, shorter name.
  if (path.find('\0') != std::string::npos) {
    error = ENOENT;
    return nullptr;
  }
  // Opening a FIFO for reading waits for a writer, and the worker thread with it; without
  // waiting, the type is known before anything is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = errno;
    ::close(fd);
    return nullptr;
  }
  // FIFOs, sockets and devices hold no document: they are served as missing, as web servers do.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    error = ENOENT;
    ::close(fd);
    return nullptr;
  }
  // Reads of a file may then wait for the disk as usual.
  if (int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error = errno;
    ::close(fd);
    return nullptr;
  }
  auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  return std::shared_ptr<OpenFile>(new OpenFile(fd, S_ISDIR(st.st_mode), st.st_size, mtime));
}

std::int64_t OpenFile::ReadAt(std::span<std::byte> buf, std::int64_t offset) const {
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, offset + static_cast<std::int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

int OpenFile::ReadDir(std::vector<DirEntry>& out) const {
  // fdopendir takes over the descriptor it is given, so it gets a copy.
  int fd = ::dup(fd_);
  if (fd < 0) return errno;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int e = errno;
    ::close(fd);
    return e;
  }
  ::rewinddir(dir);
  int error = 0;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      error = errno;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), is_dir});
  }
  ::closedir(dir);
  return error;
}

}  // namespace kyr::endpoint::file_browser
