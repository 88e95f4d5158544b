/*
 * Opens a TLS connection to a loopback port, has OpenSSL verify the certificate chain and the host
 * name, then hashes the DER form of the certificate's public key with SHA-256 and returns the
 * digest in base64. Each failure is returned as an error text, and the unique_ptr guards free the
 * OpenSSL objects on early returns.
 */
#include "support/tls_pin.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "common/base_encoding.h"

namespace kyr::test {
namespace {

std::string lastError(const std::string& what) {
  char text[256] = "";
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return what + ": " + text;
}

}  // namespace

Result<std::string> VerifiedSpkiPin(std::uint16_t port, const std::string& host, const std::filesystem::path& ca_file) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return Fail(lastError("tls context"));
  if (SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr) != 1) return Fail(lastError("ca file"));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new_ssl_connect(ctx.get()), BIO_free_all);
  if (!bio) return Fail(lastError("tls connection"));
  SSL* ssl = nullptr;
  // The SSL object belongs to the BIO, so it must not be freed here.
  BIO_get_ssl(bio.get(), &ssl);
  SSL_set_tlsext_host_name(ssl, host.c_str());
  SSL_set1_host(ssl, host.c_str());
  BIO_set_conn_hostname(bio.get(), ("127.0.0.1:" + std::to_string(port)).c_str());
  if (BIO_do_handshake(bio.get()) != 1) return Fail(lastError("handshake with " + host));
  if (auto verified = SSL_get_verify_result(ssl); verified != X509_V_OK)
    return Fail(std::string("certificate for ") + host + ": " + X509_verify_cert_error_string(verified));

  std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl), X509_free);
  if (!cert) return Fail("no certificate from " + host);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the buffer, hence the OPENSSL_free below.
  int size = i2d_PUBKEY(X509_get0_pubkey(cert.get()), &der);
  if (size <= 0) return Fail(lastError("public key"));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  const bool hashed = EVP_Digest(der, static_cast<std::size_t>(size), digest, &digest_size, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!hashed) return Fail(lastError("digest"));
  return common::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), digest_size));
}

}  // namespace kyr::test
