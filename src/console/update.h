// Self-update: fetch the newest build from the download server and put it in place of the
// running executable, but only when its SHA-256 digest matches the published one.
#pragma once

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "common/result.h"
#include "console/client.h"

namespace kyr::console {

// What is being updated; the defaults describe the running program.
struct UpdateTarget {
  std::filesystem::path executable;  // empty: the running executable
  std::string git_commit;            // empty: this build's commit
  std::string platform;              // empty: this build's operating system
  std::string arch;                  // empty: this build's architecture
};

// The `update` command. Progress goes to `out`. A failure comes back as the one line the
// command prints before ending with status 1 ("unable to get shasum details", ...);
// "You have the latest agent version" is a success.
Result<void> Update(const Client& client, std::ostream& out, bool force, const UpdateTarget& target = {});

// Downloads `url` (10-second connect limit, no overall limit) and applies it with
// ApplyUpdate; failures come back as the command's error line.
Result<void> doUpdate(std::ostream& out, const std::string& url, const std::vector<unsigned char>& digest,
                      const std::filesystem::path& executable);

// Replaces `executable` by `content` when its SHA-256 equals `digest`. The new file is
// written next to it as ".<name>.new" and moved over it in one rename; the previous build is
// kept as ".<name>.old" until the swap succeeded and then removed. On any failure the
// executable is left as it was.
Result<void> ApplyUpdate(const std::string& content, const std::vector<unsigned char>& digest,
                         const std::filesystem::path& executable);

// "keloway-<os>-<arch>".
std::string AssetName(const std::string& platform, const std::string& arch);

}  // namespace kyr::console
