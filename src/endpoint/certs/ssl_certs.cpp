#include "endpoint/certs/ssl_certs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "console/service_urls.h"
#include "endpoint/certs/pem_io.h"
#include "endpoint/certs/self_signed_cert.h"

namespace kyr::endpoint::certs {
namespace {

namespace fs = std::filesystem;

struct PairPaths {
  fs::path cert;
  fs::path key;
};

PairPaths userPair(const fs::path& dir, const std::string& name) {
  return {dir / (name + ".crt"), dir / (name + ".key")};
}

PairPaths generatedPair(const fs::path& dir, const std::string& name) {
  return {dir / (name + "_generated.crt"), dir / (name + "_generated.key")};
}

bool isRegularFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string nameOrDefault(const std::string& name) { return name.empty() ? DefaultCertName() : name; }

// Makes finding, generating and loading the generated pair one step for every plug-in of this
// process (the mutex) and, as far as the system allows, of other processes using the same
// directory (the lock on the directory): two plug-ins starting together then share one pair
// instead of each writing half of its own.
class GenerationLock {
 public:
  explicit GenerationLock(const fs::path& dir) : process_lock_(processMutex()) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~GenerationLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  GenerationLock(const GenerationLock&) = delete;
  GenerationLock& operator=(const GenerationLock&) = delete;

 private:
  static std::mutex& processMutex() {
    static std::mutex mu;
    return mu;
  }
  std::lock_guard<std::mutex> process_lock_;
  int fd_ = -1;
};

// Generates a pair and writes both files; the caller holds the GenerationLock.
Result<CertifiedKey> writeGeneratedPair(const fs::path& dir, const std::string& name) {
  auto pair = NewSelfSignedCertificate(name);
  if (!pair) return Fail(pair.error());
  auto paths = generatedPair(dir, name);
  if (auto w = WriteFileAtomically(paths.cert, CertificatePem(pair->Leaf()), 0644); !w) return Fail(w.error());
  if (auto w = WriteFileAtomically(paths.key, PrivateKeyPem(pair->key.get()), 0600); !w) return Fail(w.error());
  return pair;
}

// The generated pair as it is on disk when both files hold a matching, unexpired pair;
// otherwise a new one.
Result<CertifiedKey> loadOrGenerate(const fs::path& dir, const std::string& name) {
  if (auto made = CreateDirectories(dir); !made) return Fail(made.error());
  GenerationLock lock(dir);
  auto paths = generatedPair(dir, name);
  if (isRegularFile(paths.cert) && isRegularFile(paths.key)) {
    auto loaded = LoadCertifiedKey(paths.cert, paths.key);
    if (loaded && std::chrono::system_clock::now() < loaded->not_after) return loaded;
  }
  return writeGeneratedPair(dir, name);
}

}  // namespace

std::string DefaultCertName() { return console::BaseDomain(); }

Result<TLSServerConfigPtr> GetSslTLSConfig(const std::string& cert_dir, const std::string& cert_name) {
  const std::string name = nameOrDefault(cert_name);
  const auto user = userPair(cert_dir, name);
  Result<CertifiedKey> pair = isRegularFile(user.cert) && isRegularFile(user.key)
                                  ? LoadCertifiedKey(user.cert, user.key)
                                  : loadOrGenerate(cert_dir, name);
  if (!pair) return Fail(pair.error());
  return NewStaticTLSConfig(*pair);
}

Result<void> GenerateSSLCert(const std::string& cert_dir, const std::string& cert_name) {
  if (auto made = CreateDirectories(cert_dir); !made) return Fail(made.error());
  GenerationLock lock(cert_dir);
  auto pair = writeGeneratedPair(cert_dir, nameOrDefault(cert_name));
  if (!pair) return Fail(pair.error());
  return {};
}

}  // namespace kyr::endpoint::certs
