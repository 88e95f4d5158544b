/*
 * Generates an RSA key, fills an X.509 certificate around its public half field by field, and
 * signs the result with that same key. The helpers report success as a bool, so the whole build
 * reads as one && chain that stops at the first failing step; the caller then gets a single error
 * carrying OpenSSL's reason. Signing is the last link, because the signature covers every field
 * set before it. No state is kept, so each call yields a fresh pair.
 */
#include "agent/api_certificate.h"

#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "console/service_urls.h"
#include "endpoint/certs/openssl_text.h"
#include "endpoint/certs/pem_io.h"
#include "endpoint/certs/self_signed_cert.h"
#include "kyr/build_settings.h"

namespace kyr::agent {
namespace {

using endpoint::certs::CertifiedKey;
using endpoint::certs::CertPtr;
using endpoint::certs::KeyPtr;
using endpoint::certs::OpenSslReason;

constexpr int kKeyBits = 2048;
constexpr int kValidityYears = 10;

// Location -1 with set 0 appends the entry as a new component at the end of the name, so the order
// of calls is the order in which the parts appear.
bool addName(X509_NAME* name, int nid, const std::string& value) {
  return X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

// The identifier is the build's word as it stands, not a hash of the key.
bool addSubjectKeyId(X509* cert, const char* word) {
  // The extension call encodes the string into the certificate, which leaves this object ours to
  // free; the smart pointer does that on the failing paths too.
  std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> id(ASN1_OCTET_STRING_new(),
                                                                            ASN1_OCTET_STRING_free);
  return id &&
         ASN1_OCTET_STRING_set(id.get(), reinterpret_cast<const unsigned char*>(word),
                               static_cast<int>(std::strlen(word))) == 1 &&
         X509_add1_ext_i2d(cert, NID_subject_key_identifier, id.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

// The same calendar instant `years` later; 29 February moves on to 1 March.
std::time_t yearsLater(std::time_t t, int years) {
  // gmtime_r and timegm both work in UTC, so the host's time zone plays no part. timegm also
  // normalises impossible dates: 29 February 2024 plus 10 years is first 29 February 2034, then 1
  // March 2034.
  std::tm parts{};
  gmtime_r(&t, &parts);
  parts.tm_year += years;
  return timegm(&parts);
}

}  // namespace

Result<CertifiedKey> GenX509KeyPair() {
  KeyPtr key(EVP_RSA_gen(kKeyBits));
  if (!key) return Fail("generate key: " + OpenSslReason());
  CertPtr cert(X509_new());
  if (!cert) return Fail("create certificate: " + OpenSslReason());

  const std::time_t now = std::time(nullptr);
  const std::string domain = console::BaseDomain();
  // This pointer belongs to the certificate and must not be freed. The issuer is set as a copy of
  // it, so that step has to follow the last addName, or issuer and subject would differ.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), static_cast<std::int64_t>(now)) == 1 &&
            addName(subject, NID_countryName, "IN") && addName(subject, NID_organizationName, domain) &&
            addName(subject, NID_organizationalUnitName, "Keloway Agent") &&
            addName(subject, NID_commonName, domain) && X509_set_issuer_name(cert.get(), subject) == 1 &&
            ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) != nullptr &&
            ASN1_TIME_set(X509_getm_notAfter(cert.get()), yearsLater(now, kValidityYears)) != nullptr &&
            X509_set_pubkey(cert.get(), key.get()) == 1 &&
            endpoint::certs::AddSelfSignedExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign") &&
            endpoint::certs::AddSelfSignedExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
            endpoint::certs::AddSelfSignedExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
            addSubjectKeyId(cert.get(), settings::kAgentApiSubjectKeyId) &&
            X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return Fail("create certificate: " + OpenSslReason());

  // The certificate is its own issuer, so the chain has one element.
  std::vector<CertPtr> chain;
  chain.push_back(std::move(cert));
  return endpoint::certs::NewCertifiedKey(std::move(chain), std::move(key));
}

}  // namespace kyr::agent
