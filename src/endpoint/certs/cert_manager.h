// Certificates on demand from an ACME authority for the names of an allow-list: kept in memory
// and in the certificate directory, obtained when a handshake finds none, renewed before they
// expire, one issuance per name at a time however many handshakes wait for it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.h"
#include "common/result.h"
#include "endpoint/certs/acme_cache.h"
#include "endpoint/certs/acme_client.h"
#include "endpoint/certs/certified_key.h"

namespace kyr::endpoint::certs {

struct AcmeSettings {
  std::string cache_dir;
  // Exact host names; names that are not plain DNS names can never be issued and are ignored.
  std::vector<std::string> hosts;
  // The authority (directory URL, contact e-mail, trusted roots, timing).
  AcmeClientSettings client;
  // Receives failures nobody waits for (a renewal in the background, a cache write), until
  // the manager is closed.
  std::function<void(std::string_view)> log;
};

// A client's server name in the form the allow-list holds: lower case, no trailing dot.
std::string NormalizeServerName(std::string_view name);

class CertManager final : public ChallengeResponder, public std::enable_shared_from_this<CertManager> {
 public:
  static std::shared_ptr<CertManager> Make(AcmeSettings settings);

  // The allowed form of a client's server name (lower case, no trailing dot). Errors:
  // "acme: missing server name", "acme: host %q is not on the allow-list".
  Result<std::string> HostName(std::string_view server_name) const;

  // The certificate to present for `name` now, if a usable one is in memory. With
  // `start_renewal` a certificate close to its end also starts its renewal in the background.
  CertifiedKeyPtr Current(const std::string& name, bool start_renewal);

  // Waits for a usable certificate for `name`: the stored one, else a new one from the
  // authority. Concurrent callers for one name share one issuance; a failure fails them all
  // and the next call tries again.
  asio::awaitable<Result<CertifiedKeyPtr>> Obtain(const std::string& name);

  // The TLS-ALPN-01 answer for `name` while its validation runs.
  CertifiedKeyPtr ChallengeCert(const std::string& name) const;
  void PutChallengeCert(const std::string& name, CertifiedKeyPtr cert) override;
  void RemoveChallengeCert(const std::string& name) override;

  // Detaches the log: an issuance still running when its owner goes away finishes without
  // calling into the owner. Waits for a log call in progress.
  void Close();

 private:
  class Issue;

  explicit CertManager(AcmeSettings settings);
  // Joins the issuance for `name` or starts one on the blocking pool; under mu_.
  std::shared_ptr<Issue> issueLocked(const std::string& name, bool renewing);
  // The whole issuance, blocking: the stored certificate when it will do, else the authority's.
  Result<CertifiedKeyPtr> obtainBlocking(const std::string& name, bool renewing);
  Result<CertifiedKeyPtr> issueBlocking(const std::string& name);
  void finish(const std::string& name, bool renewing, const Result<CertifiedKeyPtr>& result);
  void log(const std::string& line);

  AcmeSettings settings_;
  AcmeCache cache_;
  std::mutex log_mu_;  // held while the log runs, so Close can wait for it
  std::function<void(std::string_view)> log_;
  std::set<std::string> hosts_;

  mutable std::mutex mu_;
  std::map<std::string, CertifiedKeyPtr> certs_;
  std::map<std::string, CertifiedKeyPtr> challenges_;
  std::map<std::string, std::shared_ptr<Issue>> issuing_;
  std::map<std::string, std::chrono::steady_clock::time_point> renewal_failed_at_;

  // The account is set up once and shared by the issuances of all names.
  std::mutex account_mu_;
  KeyPtr account_key_;
  std::string account_url_;
};

}  // namespace kyr::endpoint::certs
