#include "endpoint/certs/acme_tls_config.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

#include "endpoint/certs/acme_certs.h"
#include "endpoint/certs/client_hello.h"
#include "engine/net/tls_conn.h"

namespace kyr::endpoint::certs {
namespace {

// The authority's validation offers exactly this protocol (RFC 8737 section 4).
bool isChallenge(const ClientHello& hello) {
  return hello.protocols.size() == 1 && hello.protocols.front() == kAcmeTlsProtocol;
}

// Chooses the certificate while OpenSSL reads the ClientHello. Accept has made sure one is
// there; this only finds it again (a renewal may have replaced it meanwhile).
int chooseCertificate(SSL* ssl, int* alert, void* arg) {
  auto* manager = static_cast<CertManager*>(arg);
  ClientHello hello = ReadClientHello(ssl);
  CertifiedKeyPtr cert;
  if (isChallenge(hello)) {
    cert = manager->ChallengeCert(NormalizeServerName(hello.server_name));
  } else if (auto name = manager->HostName(hello.server_name)) {
    cert = manager->Current(*name, false);
  }
  if (cert && UseCertifiedKey(ssl, *cert)) return SSL_CLIENT_HELLO_SUCCESS;
  *alert = SSL_AD_UNRECOGNIZED_NAME;
  return SSL_CLIENT_HELLO_ERROR;
}

// Server preference, as SelectProtocol; a client whose list has none of ours is refused
// (RFC 7301 section 3.2).
int chooseProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                   void*) {
  std::vector<std::string> offered;
  for (unsigned int i = 0; i < inlen;) {
    unsigned int n = in[i++];
    if (n == 0 || i + n > inlen) return SSL_TLSEXT_ERR_ALERT_FATAL;
    offered.emplace_back(reinterpret_cast<const char*>(in + i), n);
    i += n;
  }
  std::string chosen = SelectProtocol(offered);
  for (const char* protocol : kAcmeProtocols) {
    if (chosen == protocol) {
      *out = reinterpret_cast<const unsigned char*>(protocol);
      *outlen = static_cast<unsigned char>(std::strlen(protocol));
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Owns the context together with the manager its callbacks use, so that a handshake holding
// the context keeps the manager alive.
struct ContextWithManager {
  std::shared_ptr<CertManager> manager;
  std::shared_ptr<asio::ssl::context> context;
};

class AcmeTLSConfig final : public TLSServerConfig {
 public:
  explicit AcmeTLSConfig(std::shared_ptr<CertManager> manager) : manager_(std::move(manager)) {
    auto owner = std::make_shared<ContextWithManager>(ContextWithManager{manager_, NewServerContext()});
    SSL_CTX* ctx = owner->context->native_handle();
    SSL_CTX_set_client_hello_cb(ctx, chooseCertificate, manager_.get());
    SSL_CTX_set_alpn_select_cb(ctx, chooseProtocol, nullptr);
    context_ = std::shared_ptr<asio::ssl::context>(owner, owner->context.get());
  }
  ~AcmeTLSConfig() override { manager_->Close(); }

  asio::awaitable<Result<AcceptedConn>> Accept(engine::ConnPtr conn) const override {
    auto accepted = co_await accept(conn);
    if (!accepted) (void)conn->Close();
    co_return accepted;
  }

  std::shared_ptr<asio::ssl::context> Context() const override { return context_; }

 private:
  asio::awaitable<Result<AcceptedConn>> accept(engine::ConnPtr conn) const {
    auto peeked = co_await PeekClientHello(conn);
    if (!peeked) co_return Fail(peeked.error());
    auto& [hello, replay] = *peeked;

    if (isChallenge(hello)) {
      const std::string name = NormalizeServerName(hello.server_name);
      if (!manager_->ChallengeCert(name)) co_return Fail("acme: no challenge certificate for " + Quoted(name));
      auto tls = co_await engine::net::AcceptTLSConn(replay, context_);
      if (!tls) co_return Fail(tls.error());
      // The authority only looks at the certificate; nothing is served on this connection.
      (void)(*tls)->Close();
      co_return Fail("acme: answered the tls-alpn-01 challenge for " + Quoted(name));
    }

    auto name = manager_->HostName(hello.server_name);
    if (!name) co_return Fail(name.error());
    // Without a usable certificate the handshake waits while one is obtained.
    if (!manager_->Current(*name, true)) {
      auto obtained = co_await manager_->Obtain(*name);
      if (!obtained) co_return Fail(obtained.error());
    }
    auto tls = co_await engine::net::AcceptTLSConn(replay, context_);
    if (!tls) co_return Fail(tls.error());
    co_return AcceptedConn{std::move(*tls), SelectProtocol(hello.protocols)};
  }

  std::shared_ptr<CertManager> manager_;
  std::shared_ptr<asio::ssl::context> context_;
};

}  // namespace

std::string SelectProtocol(const std::vector<std::string>& offered) {
  for (const char* protocol : kAcmeProtocols) {
    if (std::ranges::find(offered, protocol) != offered.end()) return protocol;
  }
  return "";
}

TLSServerConfigPtr GetAcmeTLSConfig(const std::string& email, const std::string& cert_dir,
                                    const std::string& directory_url, const std::vector<std::string>& hosts) {
  AcmeSettings settings;
  settings.cache_dir = cert_dir;
  settings.hosts = hosts;
  settings.client.email = email;
  if (!directory_url.empty()) settings.client.directory_url = directory_url;
  return NewAcmeTLSConfig(std::move(settings));
}

TLSServerConfigPtr NewAcmeTLSConfig(AcmeSettings settings) {
  return std::make_shared<AcmeTLSConfig>(CertManager::Make(std::move(settings)));
}

}  // namespace kyr::endpoint::certs
