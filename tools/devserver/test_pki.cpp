/*
 * Builds a throwaway certificate authority in memory and signs server certificates with it.
 * MakeTestPki creates the CA and a first server certificate and hands everything on as PEM text;
 * IssueServerCert later reads the CA back from that text to sign more. Both go through issue(),
 * which makes a fresh key for each certificate. OpenSSL objects are held in unique_ptrs, so error
 * returns release them.
 */
#include "devserver/test_pki.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace kyr::devserver {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key newKey() { return Key(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

// The context supplies the keys that the identifier extensions are computed from: "hash" uses the
// subject's public key, "keyid:always" the issuer's identifier. The subject's key must therefore
// be set, and the CA must already carry its own identifier, before these are added.
bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Returns an unsigned certificate; the caller adds extensions and signs. A null issuer makes it
// self-issued, with its own subject as issuer name.
Cert newCert(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
  Cert cert(X509_new(), &X509_free);
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit so that the serial stays positive in 16 bytes: a first byte of 0xff becomes
  // 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour ago, so a client whose clock runs slightly behind still accepts it, and for
  // 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("keloway devserver"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and can be read back without a
  // passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

bool isIp(const std::string& host) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Yields a null pointer when the text is not a readable key, which the caller has to test;
// readCert does the same.
Key readKey(const std::string& pem_text) {
  BIO* bio = BIO_new_mem_buf(pem_text.data(), static_cast<int>(pem_text.size()));
  Key key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr), &EVP_PKEY_free);
  BIO_free(bio);
  return key;
}

Cert readCert(const std::string& pem_text) {
  BIO* bio = BIO_new_mem_buf(pem_text.data(), static_cast<int>(pem_text.size()));
  Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), &X509_free);
  BIO_free(bio);
  return cert;
}

Result<IssuedCert> issue(X509* ca, EVP_PKEY* ca_key, const std::vector<std::string>& hosts) {
  Key key = newKey();
  if (!key) return Fail("cannot generate keys");
  std::string san;
  for (const auto& host : hosts) {
    if (!san.empty()) san += ",";
    san += (isIp(host) ? "IP:" : "DNS:") + host;
  }
  Cert server = newCert(key.get(), hosts.empty() ? "localhost" : hosts.front(), ca);
  // Signing comes last because the signature covers the extensions; the chain stops at the first
  // step that fails.
  bool ok = addExtension(server.get(), ca, NID_basic_constraints, "critical,CA:FALSE") &&
            addExtension(server.get(), ca, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
            addExtension(server.get(), ca, NID_ext_key_usage, "serverAuth") &&
            addExtension(server.get(), ca, NID_authority_key_identifier, "keyid:always") &&
            (san.empty() || addExtension(server.get(), ca, NID_subject_alt_name, san)) &&
            X509_sign(server.get(), ca_key, EVP_sha256()) > 0;
  if (!ok) return Fail("cannot create the test server certificate");
  return IssuedCert{pem(server.get()), pem(key.get())};
}

}  // namespace

Result<TestPki> MakeTestPki(const std::vector<std::string>& hosts) {
  Key ca_key = newKey();
  if (!ca_key) return Fail("cannot generate keys");

  Cert ca = newCert(ca_key.get(), "keloway devserver test CA", nullptr);
  // The CA is its own issuer here and signs with its own key. Its subject key identifier is what
  // issue() refers to for the authority key identifier.
  bool ok = addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") &&
            addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
            addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") &&
            X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0;
  if (!ok) return Fail("cannot create the test CA certificate");

  auto server = issue(ca.get(), ca_key.get(), hosts);
  if (!server) return Fail(server.error());
  return TestPki{pem(ca.get()), pem(ca_key.get()), std::move(server->cert_pem), std::move(server->key_pem)};
}

// Parses the CA again on each call, so TestPki can stay plain text that is copied freely.
Result<IssuedCert> IssueServerCert(const TestPki& pki, const std::vector<std::string>& hosts) {
  Cert ca = readCert(pki.ca_cert_pem);
  Key ca_key = readKey(pki.ca_key_pem);
  if (!ca || !ca_key) return Fail("test CA: cannot read its certificate or key");
  return issue(ca.get(), ca_key.get(), hosts);
}

}  // namespace kyr::devserver
