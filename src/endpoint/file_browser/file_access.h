// The file system side of the file browser: blocking calls, meant to run on the blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "endpoint/file_browser/dir_listing.h"

namespace kyr::endpoint::file_browser {

// An open file or directory; closed when the last owner lets go.
class OpenFile {
 public:
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  bool IsDir() const { return is_dir_; }
  std::int64_t Size() const { return size_; }
  std::chrono::system_clock::time_point ModTime() const { return mtime_; }
  // Reads at `offset`; fewer bytes than asked only at the end of the file. -1 with errno set
  // on failure.
  std::int64_t ReadAt(std::span<std::byte> buf, std::int64_t offset) const;
  // The entries of a directory; errno-style code on failure.
  int ReadDir(std::vector<DirEntry>& out) const;

  // Opens `path` for reading. On failure gives null and the errno code in `error`.
  static std::shared_ptr<OpenFile> Open(const std::string& path, int& error);

 private:
  OpenFile(int fd, bool is_dir, std::int64_t size, std::chrono::system_clock::time_point mtime)
      : fd_(fd), is_dir_(is_dir), size_(size), mtime_(mtime) {}

  int fd_;
  bool is_dir_;
  std::int64_t size_;
  std::chrono::system_clock::time_point mtime_;
};

}  // namespace kyr::endpoint::file_browser
