/*
 * Loads PEM files into a checked pair of chain and key, and writes PEM text back to disk.
 * LoadCertifiedKey runs the whole read path: ReadFileText on both files, then the two parsers,
 * then NewCertifiedKey, which checks that the halves match and takes the dates from the first
 * certificate. Both parsers go block by block and rely on noMoreBlocks to tell a plain end of
 * input from a damaged block. That test reads OpenSSL's per-thread error queue, so they clear it
 * before they start.
 */
#include "endpoint/certs/pem_io.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "endpoint/certs/openssl_text.h"

namespace kyr::endpoint::certs {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads `data` in place without copying it, so the text must outlive the BIO.
BioPtr memoryReader(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is freed.
std::string drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Pass phrases are not supported: without this OpenSSL would ask for one on the terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

// After a failed PEM read: true when it failed only because no further block of the wanted
// kind was there.
bool noMoreBlocks() {
  // Cleared only at a plain end; after a real failure the queue is kept, because the caller takes
  // its message from it through OpenSslReason.
  unsigned long code = ERR_peek_last_error();
  bool end = ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
  if (end) ERR_clear_error();
  return end;
}

}  // namespace

Result<std::string> ReadFileText(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path.string() + ": " + SystemErrorText(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int error = errno;
      ::close(fd);
      return Fail("read " + path.string() + ": " + SystemErrorText(error));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> WriteFileAtomically(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  auto fail = [&](int error) { return Fail("write " + path.string() + ": " + SystemErrorText(error)); };
  // The temporary file sits in the same directory so that the rename stays within one file system,
  // where it replaces the name in one step. mkstemp fills in the X's in place, so `temp` then
  // holds the real name for unlink and rename.
  std::string temp = path.string() + ".tmp-XXXXXX";
  // mkstemp creates the file readable by its owner only, so a key is never exposed while it
  // is being written.
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail(errno);
  // Takes errno by value, so the cleanup calls cannot change the error that is reported.
  auto abandon = [&](int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(error);
  };
  if (::fchmod(fd, mode) != 0) return abandon(errno);
  // A write may take only part of the data: if 4096 of 10000 bytes go through, the next call
  // offers the remaining 5904.
  for (std::size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The content is on disk before the name points at it: a crash leaves the old file or the
  // new one, never an empty one.
  if (::fsync(fd) != 0) return abandon(errno);
  // Does not go through `abandon`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return fail(error);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return fail(error);
  }
  return {};
}

Result<void> CreateDirectories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail("mkdir " + dir.string() + ": " + SystemErrorText(ec.value()));
  return {};
}

std::string CertificatePem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return drain(bio.get());
}

std::string PrivateKeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // OpenSSL 3 writes PKCS #8 ("PRIVATE KEY") here.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return drain(bio.get());
}

Result<std::vector<CertPtr>> ParseCertificates(std::string_view pem, std::string_view source) {
  ERR_clear_error();
  auto bio = memoryReader(pem);
  std::vector<CertPtr> chain;
  for (;;) {
    CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
    if (!cert) {
      // Also reached when there was no certificate at all, which the check after the loop turns
      // into an error.
      if (noMoreBlocks()) break;
      return Fail("tls: bad certificate in " + std::string(source) + ": " + OpenSslReason());
    }
    chain.push_back(std::move(cert));
  }
  if (chain.empty()) return Fail("tls: no certificate in " + std::string(source));
  return chain;
}

Result<KeyPtr> ParsePrivateKey(std::string_view pem, std::string_view source) {
  ERR_clear_error();
  auto bio = memoryReader(pem);
  // The first block that holds a private key, whatever comes before it.
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long size = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &size) != 1) {
      if (noMoreBlocks()) return Fail("tls: no private key in " + std::string(source));
      return Fail("tls: bad private key in " + std::string(source) + ": " + OpenSslReason());
    }
    const std::string_view label(name);
    // The suffix admits "RSA PRIVATE KEY" and "EC PRIVATE KEY" but passes over "EC PARAMETERS". It
    // also matches "ENCRYPTED PRIVATE KEY", so such a block ends the search with an error instead
    // of being skipped.
    const bool is_key = label == "PRIVATE KEY" || label.ends_with(" PRIVATE KEY");
    KeyPtr key;
    if (is_key) {
      // The decoder advances the pointer it is given; `data` must keep the start of the buffer for
      // OPENSSL_free.
      const unsigned char* p = data;
      key.reset(d2i_AutoPrivateKey(nullptr, &p, size));
    }
    // Freed before any branch leaves this round. `label` points into `name` and is dead from here
    // on, which is why `is_key` was worked out earlier.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!is_key) continue;
    if (!key) return Fail("tls: bad private key in " + std::string(source) + ": " + OpenSslReason());
    return key;
  }
}

Result<CertifiedKey> NewCertifiedKey(std::vector<CertPtr> chain, KeyPtr key) {
  // The empty test comes first because front() on an empty chain is undefined.
  if (chain.empty() || X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  CertifiedKey out;
  // The dates are read before the chain is moved away, and only from the first certificate.
  out.not_before = ToTimePoint(X509_get0_notBefore(chain.front().get()));
  out.not_after = ToTimePoint(X509_get0_notAfter(chain.front().get()));
  out.chain = std::move(chain);
  out.key = std::move(key);
  return out;
}

Result<CertifiedKey> LoadCertifiedKey(const std::filesystem::path& cert_file, const std::filesystem::path& key_file) {
  auto cert_pem = ReadFileText(cert_file);
  if (!cert_pem) return Fail(cert_pem.error());
  auto key_pem = ReadFileText(key_file);
  if (!key_pem) return Fail(key_pem.error());
  auto chain = ParseCertificates(*cert_pem, cert_file.string());
  if (!chain) return Fail(chain.error());
  auto key = ParsePrivateKey(*key_pem, key_file.string());
  if (!key) return Fail(key.error());
  return NewCertifiedKey(std::move(*chain), std::move(*key));
}

std::chrono::system_clock::time_point ToTimePoint(const ASN1_TIME* time) {
  std::tm tm{};
  // A missing or unreadable time becomes the 1970 epoch, so as an end date it counts as long
  // expired.
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return {};
  // The fields are in UTC, hence timegm; mktime would shift them by the local time zone.
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

}  // namespace kyr::endpoint::certs
