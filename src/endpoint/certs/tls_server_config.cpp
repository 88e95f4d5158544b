/*
 * Builds OpenSSL server contexts that accept TLS 1.2 or later and loads a certificate, its key and
 * its chain into them. NewStaticTLSConfig fills a fresh context once and wraps it in a
 * configuration whose Accept runs its handshakes against that shared context. UseCertifiedKey does
 * the same loading for a single SSL object.
 */
#include "endpoint/certs/tls_server_config.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "endpoint/certs/openssl_text.h"
#include "engine/net/tls_conn.h"

namespace kyr::endpoint::certs {
namespace {

class StaticTLSConfig final : public TLSServerConfig {
 public:
  explicit StaticTLSConfig(std::shared_ptr<asio::ssl::context> context) : context_(std::move(context)) {}

  asio::awaitable<Result<AcceptedConn>> Accept(engine::ConnPtr conn) const override {
    auto tls = co_await engine::net::AcceptTLSConn(conn, context_);
    if (!tls) {
      (void)conn->Close();
      co_return Fail(tls.error());
    }
    co_return AcceptedConn{std::move(*tls), ""};
  }

  std::shared_ptr<asio::ssl::context> Context() const override { return context_; }

 private:
  std::shared_ptr<asio::ssl::context> context_;
};

// The chain after the first certificate, as OpenSSL takes it.
struct ChainFree {
  void operator()(STACK_OF(X509) * chain) const { sk_X509_pop_free(chain, X509_free); }
};
std::unique_ptr<STACK_OF(X509), ChainFree> intermediates(const CertifiedKey& cert) {
  std::unique_ptr<STACK_OF(X509), ChainFree> chain(sk_X509_new_null());
  for (std::size_t i = 1; i < cert.chain.size(); ++i) {
    // sk_X509_push takes no reference of its own, while ChainFree later drops one per element.
    // Without this increment the certificates held by `cert` would be freed too early.
    X509_up_ref(cert.chain[i].get());
    sk_X509_push(chain.get(), cert.chain[i].get());
  }
  return chain;
}

}  // namespace

std::shared_ptr<asio::ssl::context> NewServerContext() {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  return context;
}

Result<TLSServerConfigPtr> NewStaticTLSConfig(const CertifiedKey& cert) {
  auto context = NewServerContext();
  auto chain = intermediates(cert);
  // The final 1 lets the call replace a certificate already set. OpenSSL takes its own references,
  // so `chain` may be freed on return.
  if (SSL_CTX_use_cert_and_key(context->native_handle(), cert.Leaf(), cert.key.get(), chain.get(), 1) != 1) {
    return Fail("tls: cannot use certificate: " + OpenSslReason());
  }
  return std::make_shared<StaticTLSConfig>(std::move(context));
}

bool UseCertifiedKey(SSL* ssl, const CertifiedKey& cert) {
  auto chain = intermediates(cert);
  if (SSL_use_cert_and_key(ssl, cert.Leaf(), cert.key.get(), chain.get(), 1) == 1) return true;
  // Empties the thread's OpenSSL error queue, so that a later call does not report this refusal as
  // its own.
  ERR_clear_error();
  return false;
}

}  // namespace kyr::endpoint::certs
