/*
 * Makes an RSA key and a certificate signed with that same key, for serving TLS without an outside
 * authority. NewSelfSignedCertificate fills a blank X509 step by step, signs it, and passes it as
 * a chain of one to NewCertifiedKey, which checks the pair and fills in the validity dates.
 */
#include "endpoint/certs/self_signed_cert.h"

#include <openssl/bn.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "endpoint/certs/openssl_text.h"
#include "endpoint/certs/pem_io.h"

namespace kyr::endpoint::certs {
namespace {

constexpr int kKeyBits = 2048;
constexpr int kSerialBytes = 16;  // a serial number below 2^128
constexpr long kValiditySeconds = 365L * 24 * 60 * 60;

bool setRandomSerial(X509* cert) {
  unsigned char bytes[kSerialBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_bin2bn(bytes, sizeof bytes, nullptr), BN_free);
  // Writes into the serial number the certificate already holds, so there is no new object to
  // free.
  return serial && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr;
}

}  // namespace

Result<CertifiedKey> NewSelfSignedCertificate(const std::string& organisation) {
  KeyPtr key(EVP_RSA_gen(kKeyBits));
  if (!key) return Fail("generate key: " + OpenSslReason());
  CertPtr cert(X509_new());
  if (!cert || !setRandomSerial(cert.get())) return Fail("generate serial number: " + OpenSslReason());

  const std::time_t now = std::time(nullptr);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // The order matters: the issuer is a copy of the subject, so the subject is filled first, and
  // the signature covers all the other fields, so it comes last. The chain of && stops at the
  // first failure, leaving that step's error for the message.
  bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            X509_NAME_add_entry_by_NID(subject, NID_organizationName, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(organisation.data()),
                                       static_cast<int>(organisation.size()), -1, 0) == 1 &&
            X509_set_issuer_name(cert.get(), subject) == 1 &&
            ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) != nullptr &&
            ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + kValiditySeconds) != nullptr &&
            X509_set_pubkey(cert.get(), key.get()) == 1 &&
            AddSelfSignedExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
            AddSelfSignedExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
            AddSelfSignedExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
            X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return Fail("create certificate: " + OpenSslReason());

  std::vector<CertPtr> chain;
  chain.push_back(std::move(cert));
  return NewCertifiedKey(std::move(chain), std::move(key));
}

bool AddSelfSignedExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject, since it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool added = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not adding it worked.
  X509_EXTENSION_free(ext);
  return added;
}

}  // namespace kyr::endpoint::certs
