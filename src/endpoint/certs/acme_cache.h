// What the ACME mode keeps in the certificate directory: "acme_account.key" (the account's
// private key) and "<host name>.acme.pem" per name (the certificate's private key followed by
// its chain, in one file so that the two always belong together). Keys are readable by their
// owner only; every file is replaced whole.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"
#include "endpoint/certs/certified_key.h"

namespace kyr::endpoint::certs {

class AcmeCache {
 public:
  explicit AcmeCache(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // The stored account key, or a new P-256 key stored first.
  Result<KeyPtr> LoadOrCreateAccountKey() const;

  // The stored certificate of `name` (a host name that passed the allow-list).
  Result<CertifiedKey> LoadCertificate(const std::string& name) const;
  Result<void> StoreCertificate(const std::string& name, const CertifiedKey& cert) const;

  std::filesystem::path AccountKeyPath() const { return dir_ / "acme_account.key"; }
  std::filesystem::path CertificatePath(const std::string& name) const { return dir_ / (name + ".acme.pem"); }

 private:
  std::filesystem::path dir_;
};

}  // namespace kyr::endpoint::certs
