/*
 * Builds the OpenSSL contexts that TLS connections are made from, one kind for dialing and one for
 * accepting. Both builders set TLS 1.2 as the floor, then load a key pair and trusted certificates
 * through the same helpers, which read the PEM files into memory and change the context they are
 * given. The verify mode is set last, once the trust store is filled. The first step that fails
 * ends the build with an error that names the step or file, so a half-configured context never
 * reaches the caller.
 */
#include "engine/net/tls_config.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

namespace kyr::engine::net {
namespace {

// Takes the newest entry of the thread's OpenSSL error queue, appends its text to `what`, and
// empties the queue so that a later call does not report this failure again. With an empty queue
// the result is `what` alone.
Error SslError(const std::string& what) {
  unsigned long code = ERR_peek_last_error();
  std::string text = what;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return Error(text);
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // errno is read right after the failed open, before another call can overwrite it.
  if (!in) return Fail("open " + path + ": " + std::generic_category().message(errno));
  std::ostringstream out;
  out << in.rdbuf();
  // Only a real read error counts. An empty file sets a failure flag on `out`, not on `in`, so it
  // gives an empty string and is left for the PEM parser to judge.
  if (in.bad()) return Fail("read " + path + ": " + std::generic_category().message(errno));
  return out.str();
}

Result<void> LoadKeyPair(asio::ssl::context& ctx, const std::string& cert_file, const std::string& key_file) {
  auto cert = ReadFile(cert_file);
  if (!cert) return Fail(cert.error());
  auto key = ReadFile(key_file);
  if (!key) return Fail(key.error());
  boost::system::error_code ec;
  // The first certificate in the file is the one presented; those after it are sent along as its
  // chain.
  ctx.use_certificate_chain(asio::buffer(*cert), ec);
  if (ec) return Fail("tls: failed to load certificate " + cert_file + ": " + ec.message());
  ctx.use_private_key(asio::buffer(*key), asio::ssl::context::pem, ec);
  if (ec) return Fail("tls: failed to load private key " + key_file + ": " + ec.message());
  // Certificate and key come from separate files, so a pair that does not belong together is
  // turned down while the context is built, not at the first handshake.
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    return Fail(SslError("tls: private key does not match public key"));
  }
  return {};
}

// Adds every PEM certificate of `ca_file` to the context's trust store.
Result<void> LoadCaFile(asio::ssl::context& ctx, const std::string& ca_file) {
  auto pem = ReadFile(ca_file);
  if (!pem) return Fail(pem.error());
  boost::system::error_code ec;
  ctx.add_certificate_authority(asio::buffer(*pem), ec);
  if (ec) return Fail("tls: failed to load certificate authorities from " + ca_file + ": " + ec.message());
  return {};
}

// A 2048-bit RSA key with a certificate whose only set field is serial number 1: the server
// side of local plug-ins, whose clients do not verify it.
Result<void> UseSelfSignedCertificate(asio::ssl::context& ctx) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) return Fail(SslError("tls: generate key"));
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> zero_time(ASN1_TIME_new(), ASN1_TIME_free);
  // The checks short-circuit, so a failed allocation is never dereferenced. Version numbers count
  // from zero: 2 means X.509 v3. The set1 calls copy the time, which lets one value serve both
  // ends of the validity period. Signing comes last because the signature covers the fields set
  // before it; it returns the signature's size, hence the comparison with 0.
  if (!cert || !zero_time || X509_set_version(cert.get(), 2) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
      ASN1_TIME_set_string(zero_time.get(), "00010101000000Z") != 1 ||
      X509_set1_notBefore(cert.get(), zero_time.get()) != 1 || X509_set1_notAfter(cert.get(), zero_time.get()) != 1 ||
      X509_set_pubkey(cert.get(), key.get()) != 1 || X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return Fail(SslError("tls: create self-signed certificate"));
  }
  // The context takes its own references to both objects, so the smart pointers may release theirs
  // on return.
  if (SSL_CTX_use_certificate(ctx.native_handle(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.native_handle(), key.get()) != 1) {
    return Fail(SslError("tls: use self-signed certificate"));
  }
  return {};
}

// Listed in order of preference. These names apply to TLS 1.3 only; the TLS 1.2 suites have a
// separate list, which keeps its default.
constexpr const char* kClientSuitesTls13 = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

}  // namespace

Result<std::shared_ptr<const TLSClientConfig>> NewClientTLSConfig(const std::string& cert_file,
                                                                  const std::string& key_file,
                                                                  const std::string& ca_file,
                                                                  const std::string& server_name) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  // AES-128-GCM first, as common clients offer it: with AES instructions it is the cheapest
  // suite, and every byte through the tunnel is sealed and opened once (AES-256 costs about a
  // third more). Servers that honour the client's order pick it.
  SSL_CTX_set_ciphersuites(ctx->native_handle(), kClientSuitesTls13);
  if (!cert_file.empty() && !key_file.empty()) {
    if (auto r = LoadKeyPair(*ctx, cert_file, key_file); !r) return Fail(r.error());
  }
  // A CA file replaces the system's roots instead of adding to them.
  if (!ca_file.empty()) {
    if (auto r = LoadCaFile(*ctx, ca_file); !r) return Fail(r.error());
  } else {
    boost::system::error_code ec;
    ctx->set_default_verify_paths(ec);
    if (ec) return Fail("tls: failed to load system roots: " + ec.message());
  }
  // Checks the server's chain. The name is checked per connection from `server_name`, and a client
  // handshake with verification on fails if that name is empty.
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return std::make_shared<const TLSClientConfig>(TLSClientConfig{std::move(ctx), server_name});
}

Result<std::shared_ptr<asio::ssl::context>> NewServerTLSConfig(const std::string& cert_file,
                                                               const std::string& key_file,
                                                               const std::string& client_ca_file) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  if (!cert_file.empty() && !key_file.empty()) {
    if (auto r = LoadKeyPair(*ctx, cert_file, key_file); !r) return Fail(r.error());
  } else if (auto r = UseSelfSignedCertificate(*ctx); !r) {
    return Fail(r.error());
  }
  if (!client_ca_file.empty()) {
    if (auto r = LoadCaFile(*ctx, client_ca_file); !r) return Fail(r.error());
    // On a server verify_peer alone only requests a certificate and accepts a client that sends
    // none; the second flag makes its absence fail the handshake.
    ctx->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  }
  return ctx;
}

}  // namespace kyr::engine::net
