/*
 * Maps the account key and the certificates to PEM files in one directory, using the PEM helpers
 * for parsing and whole-file writes. Loads report a missing or malformed file as an error; only
 * the account key is created on demand.
 */
#include "endpoint/certs/acme_cache.h"

#include <system_error>

#include "endpoint/certs/acme_jws.h"
#include "endpoint/certs/pem_io.h"

namespace kyr::endpoint::certs {

Result<KeyPtr> AcmeCache::LoadOrCreateAccountKey() const {
  const auto path = AccountKeyPath();
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    auto pem = ReadFileText(path);
    if (!pem) return Fail(pem.error());
    // An existing file that does not parse is an error and is left in place, since a new key would
    // mean a different account.
    return ParsePrivateKey(*pem, path.string());
  }
  auto key = NewEcKey();
  if (!key) return Fail(key.error());
  if (auto made = CreateDirectories(dir_); !made) return Fail(made.error());
  // The key is returned only once stored, so no account gets registered with a key that would be
  // lost on restart.
  if (auto w = WriteFileAtomically(path, PrivateKeyPem(key->get()), 0600); !w) return Fail(w.error());
  return key;
}

Result<CertifiedKey> AcmeCache::LoadCertificate(const std::string& name) const {
  const auto path = CertificatePath(name);
  auto pem = ReadFileText(path);
  if (!pem) return Fail(pem.error());
  // Key and chain are parsed from the same text, each parser picking out its own blocks.
  auto key = ParsePrivateKey(*pem, path.string());
  if (!key) return Fail(key.error());
  auto chain = ParseCertificates(*pem, path.string());
  if (!chain) return Fail(chain.error());
  return NewCertifiedKey(std::move(*chain), std::move(*key));
}

Result<void> AcmeCache::StoreCertificate(const std::string& name, const CertifiedKey& cert) const {
  std::string pem = PrivateKeyPem(cert.key.get());
  for (const auto& c : cert.chain) pem += CertificatePem(c.get());
  if (auto made = CreateDirectories(dir_); !made) return Fail(made.error());
  return WriteFileAtomically(CertificatePath(name), pem, 0600);
}

}  // namespace kyr::endpoint::certs
