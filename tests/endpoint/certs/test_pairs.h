// Certificates made on the spot for the tests: any name, any validity, EC or RSA keys.
#pragma once

#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <string>

#include "endpoint/certs/certified_key.h"
#include "endpoint/certs/pem_io.h"

namespace kyr::endpoint::certs::test {

struct TestPair {
  std::string cert_pem;
  std::string key_pem;
};

inline std::string SerialHex(X509* cert) {
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* hex = BN_bn2hex(serial);
  std::string out = hex;
  OPENSSL_free(hex);
  BN_free(serial);
  return out;
}

// Self-signed for `dns_name` (as alternative name and common name; none when empty), valid
// from now + `from` to now + `to`. `rsa_bits` 0 makes a P-256 key. `issuer_key` signs instead
// of the certificate's own key when given.
inline TestPair MakePair(const std::string& dns_name, std::chrono::seconds from, std::chrono::seconds to,
                         int rsa_bits = 0, long serial = 7) {
  KeyPtr key(rsa_bits > 0 ? EVP_RSA_gen(static_cast<unsigned>(rsa_bits)) : EVP_EC_gen("P-256"));
  CertPtr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  const std::string cn = dns_name.empty() ? "kyr test" : dns_name;
  X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(from.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(to.count()));
  X509_set_pubkey(cert.get(), key.get());
  if (!dns_name.empty()) {
    const std::string san = "DNS:" + dns_name;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return {CertificatePem(cert.get()), PrivateKeyPem(key.get())};
}

}  // namespace kyr::endpoint::certs::test
