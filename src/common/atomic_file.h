// Replacing a small file so that it is never seen empty or half written.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace kyr::common {

// Replaces the file at `path` by one holding `content` with permissions `mode` (whatever the
// umask): a temporary file in the same directory is written, flushed to disk and renamed over
// `path`, so a full disk, an I/O error or a kill part-way leaves the old file whole. A symbolic
// link at `path` is followed: the file it names is replaced and the link stays. Error texts
// name `path`.
Result<void> WriteFileAtomically(const std::filesystem::path& path, std::string_view content, mode_t mode);

}  // namespace kyr::common
