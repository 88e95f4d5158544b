/*
 * Builds and checks X.509 objects with OpenSSL for the steps of an ACME order. The challenge
 * certificate and the signing request both name the host through subjectAltName, and both are
 * signed last, once their contents are complete. OpenSSL failures are gathered into one flag and
 * reported with the library's reason. The chain received at the end is parsed, paired with its key
 * and checked for host name and validity time.
 */
#include "endpoint/certs/acme_certs.h"

#include <openssl/bn.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "endpoint/certs/acme_jws.h"
#include "endpoint/certs/openssl_text.h"
#include "endpoint/certs/pem_io.h"

namespace kyr::endpoint::certs {
namespace {

constexpr const char* kAcmeIdentifierOid = "1.3.6.1.5.5.7.1.31";
// 86400 seconds, one day counted from the moment the certificate is made.
constexpr long kChallengeValiditySeconds = 24L * 60 * 60;

struct ExtensionFree {
  void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
};
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, ExtensionFree>;

// Null when OpenSSL cannot build the extension; callers test the pointer before using it.
ExtensionPtr subjectAltName(const std::string& name) {
  const std::string value = "DNS:" + name;
  return ExtensionPtr(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, value.c_str()));
}

// The extension's value is the DER encoding of an OCTET STRING holding the digest.
ExtensionPtr acmeIdentifier(const std::string& key_authorization) {
  // 34 bytes in all: tag 0x04, length 0x20, then the 32 digest bytes written from offset 2. The
  // one-byte length form is enough because 32 is below 128.
  unsigned char der[2 + SHA256_DIGEST_LENGTH] = {V_ASN1_OCTET_STRING, SHA256_DIGEST_LENGTH};
  SHA256(reinterpret_cast<const unsigned char*>(key_authorization.data()), key_authorization.size(), der + 2);
  // The 1 accepts only the dotted numeric form, so the lookup does not depend on OpenSSL knowing a
  // name for this identifier.
  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> oid(OBJ_txt2obj(kAcmeIdentifierOid, 1), ASN1_OBJECT_free);
  std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> value(ASN1_OCTET_STRING_new(),
                                                                              ASN1_OCTET_STRING_free);
  if (!oid || !value || ASN1_OCTET_STRING_set(value.get(), der, sizeof der) != 1) return nullptr;
  // The 1 marks the extension critical. The call copies both the identifier and the value, so the
  // local owners still free theirs.
  return ExtensionPtr(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, value.get()));
}

// X509_add_ext stores a copy, so the local pointer still frees its own extension. Position -1
// appends.
bool addConfExtension(X509* cert, int nid, const char* value) {
  ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, nullptr, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Sixteen random bytes are read as an unsigned number, so the serial is never negative.
// BN_to_ASN1_INTEGER writes into the certificate's own serial field, which is why its result is
// only tested and not freed.
bool setRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_bin2bn(bytes, sizeof bytes, nullptr), BN_free);
  return serial && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr;
}

}  // namespace

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

Result<CertifiedKey> NewChallengeCertificate(const std::string& name, const std::string& key_authorization) {
  auto key = NewEcKey();
  if (!key) return Fail(key.error());
  CertPtr cert(X509_new());
  if (!cert) return Fail("acme: cannot create challenge certificate: " + OpenSslReason());
  auto san = subjectAltName(name);
  auto identifier = acmeIdentifier(key_authorization);
  const std::time_t now = std::time(nullptr);
  // Points into the certificate and must not be freed; adding the entry below changes the
  // certificate itself.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // The chain stops at the first failing step, and its order matters. The issuer is copied from
  // the subject after the common name is added, which makes the two equal as a self-signed
  // certificate needs. Signing comes last because the signature covers all the fields and
  // extensions set before it.
  bool ok = san && identifier && setRandomSerial(cert.get()) &&
            X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>("ACME challenge"), -1, -1, 0) == 1 &&
            X509_set_issuer_name(cert.get(), subject) == 1 &&
            ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) != nullptr &&
            ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + kChallengeValiditySeconds) != nullptr &&
            X509_set_pubkey(cert.get(), key->get()) == 1 &&
            addConfExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
            addConfExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
            addConfExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
            X509_add_ext(cert.get(), san.get(), -1) == 1 && X509_add_ext(cert.get(), identifier.get(), -1) == 1 &&
            X509_sign(cert.get(), key->get(), EVP_sha256()) > 0;
  if (!ok) return Fail("acme: cannot create challenge certificate: " + OpenSslReason());
  std::vector<CertPtr> chain;
  chain.push_back(std::move(cert));
  return NewCertifiedKey(std::move(chain), std::move(*key));
}

Result<std::string> NewCertificateRequest(const std::string& name, EVP_PKEY* key) {
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  // The name goes only into the alternative names: a common name is limited to 64 characters
  // and authorities take the names from the extension anyway.
  auto san = subjectAltName(name);
  // Frees the stack but not its elements: the pushed extension still belongs to `san`, and freeing
  // it here as well would be a double free.
  struct StackFree {
    void operator()(STACK_OF(X509_EXTENSION) * stack) const { sk_X509_EXTENSION_free(stack); }
  };
  std::unique_ptr<STACK_OF(X509_EXTENSION), StackFree> extensions(sk_X509_EXTENSION_new_null());
  bool ok = req && san && extensions && X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) == 1 &&
            X509_REQ_set_pubkey(req.get(), key) == 1 && sk_X509_EXTENSION_push(extensions.get(), san.get()) > 0 &&
            X509_REQ_add_extensions(req.get(), extensions.get()) == 1 &&
            X509_REQ_sign(req.get(), key, EVP_sha256()) > 0;
  if (!ok) return Fail("acme: cannot create certificate request: " + OpenSslReason());
  // The first call only measures the encoding and the second fills the buffer. The second also
  // advances the pointer it is given, hence the separate `out`.
  int size = i2d_X509_REQ(req.get(), nullptr);
  std::string der(static_cast<std::size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(req.get(), &out);
  return der;
}

// Takes ownership of the key, which ends up in the returned pair. Only the leaf is checked for the
// name.
Result<CertifiedKey> VerifyIssuedChain(std::string_view pem, const std::string& name, KeyPtr key,
                                       std::chrono::system_clock::time_point now) {
  auto chain = ParseCertificates(pem, "certificate chain for " + Quoted(name));
  if (!chain) return Fail(chain.error());
  auto pair = NewCertifiedKey(std::move(*chain), std::move(key));
  if (!pair) return Fail(pair.error());
  // A match is exactly 1; 0 means no match and negative values are errors, so both are refused.
  if (X509_check_host(pair->Leaf(), name.data(), name.size(), 0, nullptr) != 1) {
    return Fail("acme: certificate is not valid for " + Quoted(name));
  }
  // The start is inclusive and the end exclusive: with not_after at 12:00:00, a check at 12:00:00
  // already fails.
  if (now < pair->not_before || now >= pair->not_after) {
    return Fail("acme: certificate for " + Quoted(name) + " is expired or not yet valid");
  }
  return pair;
}

}  // namespace kyr::endpoint::certs
