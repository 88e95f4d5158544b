/*
 * Replaces the agent's executable file on disk when the download server publishes another commit
 * than the running build's, or when the caller forces it. Update collects the published digest,
 * the download URL and the path; doUpdate then loads the whole body into memory and hands it to
 * ApplyUpdate, which checks the digest before it writes anything. The new file is flushed to disk
 * before a rename gives it the executable's name, and that order must stay. Failures travel up as
 * Result values, with Update and doUpdate putting the command's wording in front.
 */
#include "console/update.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/build_info.h"
#include "common/duration.h"
#include "console/json_http_client.h"
#include "kyr/build_settings.h"

namespace kyr::console {
namespace fs = std::filesystem;
namespace {

// High half first: 0xa7 gives 0xa7 >> 4 = 10 and 0xa7 & 15 = 7, so "a7".
std::string hex(const std::vector<unsigned char>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Takes two digits per byte in either case: "1f" gives 1 * 16 + 15 = 31. The length is not tied to
// SHA-256 here; a digest that is too short or too long fails the comparison in ApplyUpdate.
Result<std::vector<unsigned char>> fromHex(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = value(text[i]);
    // The bad character is tested before the missing partner, so "g" reports an invalid byte and
    // "a" an odd length.
    if (hi < 0) return Fail("encoding/hex: invalid byte: U+00" + hex({static_cast<unsigned char>(text[i])}));
    if (i + 1 >= text.size()) return Fail("encoding/hex: odd length hex string");
    int lo = value(text[i + 1]);
    if (lo < 0) return Fail("encoding/hex: invalid byte: U+00" + hex({static_cast<unsigned char>(text[i + 1])}));
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return out;
}

std::vector<unsigned char> sha256(const std::string& content) {
  // EVP_Digest writes straight into this buffer, so it must already have the 32 bytes of a SHA-256
  // digest.
  std::vector<unsigned char> digest(32);
  unsigned int len = 0;
  EVP_Digest(content.data(), content.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

// The error number is a parameter so that callers can save errno before a cleanup call changes it.
std::string osError(const char* op, const fs::path& path, int err) {
  return std::string(op) + " " + path.string() + ": " + std::strerror(err);
}

std::string renameError(const fs::path& from, const fs::path& to, int err) {
  return "rename " + from.string() + " " + to.string() + ": " + std::strerror(err);
}

// Writes the whole file and flushes it to disk, so a crash never leaves a short file that
// a later rename would install.
Result<void> writeFile(const fs::path& path, const std::string& content, mode_t mode) {
  // O_TRUNC lets a leftover from an interrupted update be overwritten instead of blocking the next
  // one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(osError("open", path, errno));
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    // write() may take fewer bytes than asked, so the loop moves on by what was accepted; an
    // interrupted call is simply repeated.
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(osError("write", path, err));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The umask may have narrowed the mode given to open().
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(osError("sync", path, err));
  }
  // Some filesystems report a delayed write error only at close, so its result counts too.
  if (::close(fd) != 0) return Fail(osError("close", path, errno));
  return {};
}

// The link names the real file, so an agent started through a symlink has the target replaced and
// the symlink kept. An empty path means the lookup failed, and Update turns that into an error.
fs::path runningExecutable() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : path;
}

// libcurl calls this once per received chunk; returning any other number than the bytes offered
// would abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// GET with a fresh client: 10-second connect limit and no limit on the whole download.
Result<std::string> fetch(const std::string& url) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Fail("http client: cannot create a request");
  std::string body;
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which is not thread-safe.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same schemes as the first URL, so none can lead to a local file or
  // another protocol.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "keloway-agent");
  ApplyTrustSettings(h, false);
  CURLcode rc = curl_easy_perform(h);
  // An HTTP error status still counts as CURLE_OK here; the body of a 404 page is returned like
  // any other and then has to pass the digest check.
  if (rc != CURLE_OK)
    return Fail("Get \"" + url + "\": " + (error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc)));
  return body;
}

}  // namespace

std::string AssetName(const std::string& platform, const std::string& arch) {
  return "keloway-" + platform + "-" + arch;
}

Result<void> ApplyUpdate(const std::string& content, const std::vector<unsigned char>& digest,
                         const fs::path& executable) {
  std::vector<unsigned char> got = sha256(content);
  if (got != digest)
    return Fail("Updated file has wrong checksum. Expected: " + hex(digest) + ", got: " + hex(got));

  // A bare file name has an empty parent, which stands for the current directory. Both helper
  // names stay beside the executable because rename() and link() work only within one filesystem:
  // "/opt/agent" uses "/opt/.agent.new" and "/opt/.agent.old".
  const fs::path dir = executable.parent_path().empty() ? fs::path(".") : executable.parent_path();
  const std::string name = executable.filename().string();
  const fs::path new_path = dir / ("." + name + ".new");
  const fs::path old_path = dir / ("." + name + ".old");

  if (auto written = writeFile(new_path, content, 0755); !written) {
    ::unlink(new_path.c_str());
    return written;
  }

  ::unlink(old_path.c_str());
  // Keep the previous build under the ".old" name as a second link, then move the new file
  // over the executable in one rename: the executable name never goes missing.
  if (::link(executable.c_str(), old_path.c_str()) == 0) {
    // rename() replaces the name atomically, and the running process keeps using the old file's
    // contents. If it fails, the executable's name still points to the old build, so only the two
    // helper names need removing.
    if (::rename(new_path.c_str(), executable.c_str()) != 0) {
      int err = errno;
      ::unlink(new_path.c_str());
      ::unlink(old_path.c_str());
      return Fail(renameError(new_path, executable, err));
    }
  } else {
    // No hard links here: move the executable aside and the new file in, undoing the first
    // move if the second fails.
    if (::rename(executable.c_str(), old_path.c_str()) != 0) {
      int err = errno;
      ::unlink(new_path.c_str());
      return Fail(renameError(executable, old_path, err));
    }
    // Between these two renames the executable's name does not exist, which is why the hard link
    // is tried first.
    if (::rename(new_path.c_str(), executable.c_str()) != 0) {
      int err = errno;
      std::string text = renameError(new_path, executable, err);
      ::unlink(new_path.c_str());
      // Puts the previous build back. If this fails as well, both errors are reported and the
      // build remains under the ".old" name.
      if (::rename(old_path.c_str(), executable.c_str()) != 0)
        return Fail("rollback failed: " + renameError(old_path, executable, errno) + ": " + text);
      return Fail(text);
    }
  }
  // The ".old" name starts with a point, so if it cannot be removed it is already hidden.
  ::unlink(old_path.c_str());
  return {};
}

Result<void> doUpdate(std::ostream& out, const std::string& url, const std::vector<unsigned char>& digest,
                      const fs::path& executable) {
  auto start = std::chrono::steady_clock::now();
  out << "Updating the agent to the latest version...\n";
  // Flushed now because the download that follows may block for a long time.
  out.flush();
  auto body = fetch(url);
  if (!body) return Fail("error on getting latest version, error:" + body.error().Text());
  if (auto applied = ApplyUpdate(*body, digest, executable); !applied)
    return Fail("error on updating client, error:" + applied.error().Text());
  out << "Agent updated successfully\n";
  out << "Timetaken: "
      << common::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now() - start))
      << "\n";
  out.flush();
  return {};
}

Result<void> Update(const Client& client, std::ostream& out, bool force, const UpdateTarget& target) {
  const std::string commit = target.git_commit.empty() ? kBuildGitCommit : target.git_commit;
  const std::string platform = target.platform.empty() ? settings::kPlatform : target.platform;
  const std::string arch = target.arch.empty() ? settings::kArch : target.arch;

  auto latest = client.GetClientLatestVersion();
  if (!latest) return Fail("unable to get latest version details, error:" + latest.error().Text());
  // Only equality of the commits is tested, not which is newer, so a server publishing an older
  // build also triggers an update. Forcing skips this test but not the digest check.
  if (latest->GitSha == commit && !force) {
    out << "You have the latest agent version\n";
    out.flush();
    return {};
  }

  auto sums = client.GetClientBinaryShaSums();
  if (!sums) return Fail("unable to get shasum details, error:" + sums.error().Text());
  const std::string asset = AssetName(platform, arch);
  auto entry = sums->find(asset);
  // The asset name is the key in the digest list and the last part of the URL, so a platform
  // without a published digest stops here, before any download.
  if (entry == sums->end()) return Fail("unable to get shasum details");
  const std::string url = client.DownloadUrl() + "/binary/" + asset;
  auto digest = fromHex(entry->second);
  if (!digest) return Fail("error on converting shasum hex to bytes, error:" + digest.error().Text());

  fs::path executable = target.executable.empty() ? runningExecutable() : target.executable;
  if (executable.empty()) return Fail("error on updating client, error:cannot locate the running executable");
  return doUpdate(out, url, *digest, executable);
}

}  // namespace kyr::console
