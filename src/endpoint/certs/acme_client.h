// An ACME client (RFC 8555) for one certificate at a time, proving control of the name with the
// TLS-ALPN-01 challenge (RFC 8737). Every call blocks on the network: run it on the blocking
// pool.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "common/result.h"
#include "endpoint/certs/acme_http.h"
#include "endpoint/certs/certified_key.h"

namespace kyr::endpoint::certs {

// The public directory of Let's Encrypt, used when no directory URL is configured.
inline constexpr const char* kDefaultAcmeDirectory = "https://acme-v02.api.letsencrypt.org/directory";

// Holds the TLS-ALPN-01 answers while the authority validates them; the listener that the
// authority connects to presents them.
class ChallengeResponder {
 public:
  virtual ~ChallengeResponder() = default;
  virtual void PutChallengeCert(const std::string& name, CertifiedKeyPtr cert) = 0;
  virtual void RemoveChallengeCert(const std::string& name) = 0;
};

struct AcmeClientSettings {
  std::string directory_url = kDefaultAcmeDirectory;
  std::string email;  // the account's contact; none when empty
  AcmeHttpSettings http;
  // How long one issuance may wait for the authority's validation and signature.
  std::chrono::milliseconds order_timeout = std::chrono::minutes(2);
  // The first pause between polls of a pending object, doubled up to `max_poll_interval`
  // unless the authority asks for another with Retry-After.
  std::chrono::milliseconds poll_interval = std::chrono::milliseconds(250);
  std::chrono::milliseconds max_poll_interval = std::chrono::seconds(5);
};

class AcmeClient {
 public:
  // `account_key` signs every request and must outlive the client; `account_url` is the
  // account's URL when known (else the client registers or finds the account first).
  AcmeClient(AcmeClientSettings settings, EVP_PKEY* account_key, std::string account_url = "");

  // Orders a certificate for `name` whose key is `cert_key`, answers the challenges through
  // `responder`, finalizes the order and gives the chain (PEM) as the authority sent it.
  Result<std::string> ObtainCertificate(const std::string& name, EVP_PKEY* cert_key, ChallengeResponder& responder);

  // The account's URL once registered.
  const std::string& AccountUrl() const { return account_url_; }

 private:
  using Clock = std::chrono::steady_clock;

  Result<void> loadDirectory();
  Result<void> registerAccount();
  Result<void> authorize(const std::string& authz_url, const std::string& name, ChallengeResponder& responder,
                         Clock::time_point deadline);
  // Signed POST of `payload` (none: POST-as-GET) to `url`, retried with a fresh nonce while the
  // authority answers badNonce. Error statuses are failures.
  Result<AcmeHttpResponse> post(const std::string& url, const std::optional<nlohmann::json>& payload,
                                const std::string& accept = "");
  Result<nlohmann::json> postForJson(const std::string& url, const std::optional<nlohmann::json>& payload);
  // POST-as-GET of `url` until `settled` holds for the object, pausing between polls.
  template <typename Pred>
  Result<nlohmann::json> pollUntil(const std::string& url, Pred settled, Clock::time_point deadline);
  Result<std::string> nonce();
  void keepNonce(const AcmeHttpResponse& response);

  AcmeClientSettings settings_;
  EVP_PKEY* account_key_;
  std::string account_url_;
  AcmeHttp http_;
  nlohmann::json directory_;
  std::string nonce_;
  std::string thumbprint_;
};

}  // namespace kyr::endpoint::certs
