#include "devserver/sni_certificates.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>

#include "devserver/tunnel_tls_conn.h"

namespace kyr::devserver {
namespace {

// Names come from clients: a bounded cache, so a client cycling through names cannot grow it
// without end.
constexpr std::size_t kMaxIssued = 4096;

bool isDnsName(const std::string& host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.') return false;
  // Address literals are the default chain's business: it names them as IP entries.
  unsigned char address[16];
  if (inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1) return false;
  return std::all_of(host.begin(), host.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; });
}

// Runs inside the handshake, after the ClientHello: swaps in the certificate for its name.
int selectCertificate(SSL* ssl, void* arg) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name == nullptr) return 1;  // no name: the context's default chain
  std::string host = name;
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  auto issued = static_cast<SniCertificates*>(arg)->For(host);
  if (!issued) return 1;  // not a name a certificate can carry: the default chain again

  BIO* cert_bio = BIO_new_mem_buf(issued->cert_pem.data(), static_cast<int>(issued->cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(issued->key_pem.data(), static_cast<int>(issued->key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  const bool ok = cert != nullptr && key != nullptr && SSL_use_cert_and_key(ssl, cert, key, nullptr, 1) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok ? 1 : 0;
}

}  // namespace

Result<IssuedCert> SniCertificates::For(const std::string& host) {
  if (!isDnsName(host)) return Fail("not a DNS name: " + host);
  std::lock_guard lock(mu_);
  if (auto it = issued_.find(host); it != issued_.end()) return it->second;
  auto issued = IssueServerCert(pki_, {host});
  if (!issued) return Fail(issued.error());
  if (issued_.size() >= kMaxIssued) issued_.clear();
  issued_.emplace(host, *issued);
  return *issued;
}

Result<std::shared_ptr<asio::ssl::context>> SniCertificates::NewServerContext(std::shared_ptr<SniCertificates> certs) {
  auto context = NewTlsServerContext(certs->pki_.server_cert_pem, certs->pki_.server_key_pem);
  if (!context) return Fail(context.error());
  SSL_CTX_set_cert_cb((*context)->native_handle(), selectCertificate, certs.get());
  // The callback's argument lives as long as the context.
  struct Holder {
    std::shared_ptr<asio::ssl::context> context;
    std::shared_ptr<SniCertificates> certs;
  };
  auto holder = std::make_shared<Holder>(Holder{*context, std::move(certs)});
  return std::shared_ptr<asio::ssl::context>(holder, holder->context.get());
}

}  // namespace kyr::devserver
