// Owning handles of OpenSSL's key and certificate objects, and a certificate chain with its key.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <vector>

namespace kyr::endpoint::certs {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// What a TLS server presents: the chain (its own certificate first) and the private key of the
// first certificate. Read-only once built, so handshakes on many threads may share one.
struct CertifiedKey {
  std::vector<CertPtr> chain;
  KeyPtr key;
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;

  X509* Leaf() const { return chain.front().get(); }
};

using CertifiedKeyPtr = std::shared_ptr<const CertifiedKey>;

}  // namespace kyr::endpoint::certs
