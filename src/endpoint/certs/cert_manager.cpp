#include "endpoint/certs/cert_manager.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "endpoint/certs/acme_certs.h"
#include "endpoint/certs/acme_jws.h"

namespace kyr::endpoint::certs {
namespace {

using SystemClock = std::chrono::system_clock;

// Renewal starts this long before the end of a certificate, or after two thirds of its life
// when that is shorter.
constexpr auto kRenewBefore = std::chrono::hours(30 * 24);
// A renewal that failed is tried again by the first handshake after this pause, while the
// certificate in use stays valid.
constexpr auto kRenewalRetryPause = std::chrono::minutes(1);

// Issuances wait on the network for seconds; they share a pool of their own. It is never
// destroyed, so an issuance still running at exit does not hold the exit up.
asio::thread_pool& blockingPool() {
  static auto* pool = new asio::thread_pool(4);
  return *pool;
}

// Letters, digits and hyphens in dot-separated labels: the only names an authority issues
// for with TLS-ALPN-01, and safe as file names in the cache.
bool isDnsName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return label > 0;
}

bool usable(const CertifiedKey& cert, SystemClock::time_point now) {
  return now >= cert.not_before && now < cert.not_after;
}

bool renewalDue(const CertifiedKey& cert, SystemClock::time_point now) {
  auto before = std::min<SystemClock::duration>(kRenewBefore, (cert.not_after - cert.not_before) / 3);
  return now >= cert.not_after - before;
}

}  // namespace

std::string NormalizeServerName(std::string_view name) {
  std::string out(name);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  while (out.ends_with('.')) out.pop_back();
  return out;
}

// One issuance in flight: the handshakes that wait for it each get a channel that the
// issuance, finishing on a pool thread, signals.
class CertManager::Issue {
 public:
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  void Complete(Result<CertifiedKeyPtr> result) {
    // Signals under the lock, which a woken waiter takes before it goes on: no waiter (and so
    // no owner of its io_context) can finish while a signal is still being delivered.
    std::lock_guard lock(mu_);
    result_ = std::move(result);
    for (auto& waiter : waiters_) {
      if (auto signal = waiter.lock()) signal->try_send(boost::system::error_code{});
    }
    waiters_.clear();
  }

  asio::awaitable<Result<CertifiedKeyPtr>> Wait() {
    auto signal = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
    bool pending = false;
    {
      std::lock_guard lock(mu_);
      pending = !result_.has_value();
      if (pending) waiters_.push_back(signal);
    }
    if (pending) {
      // Cancelling the waiting handshake (its server closing) ends only this wait.
      auto [ec] = co_await signal->async_receive(kUseTuple);
      if (ec) co_return Fail(std::error_code(ec));
    }
    std::lock_guard lock(mu_);
    co_return *result_;
  }

 private:
  std::mutex mu_;
  std::optional<Result<CertifiedKeyPtr>> result_;
  // Each signal belongs to its waiting coroutine: one that is gone (its io_context ended) is
  // not signalled.
  std::vector<std::weak_ptr<Signal>> waiters_;
};

std::shared_ptr<CertManager> CertManager::Make(AcmeSettings settings) {
  return std::shared_ptr<CertManager>(new CertManager(std::move(settings)));
}

CertManager::CertManager(AcmeSettings settings)
    : settings_(std::move(settings)), cache_(settings_.cache_dir), log_(std::move(settings_.log)) {
  for (const auto& host : settings_.hosts) {
    std::string name = NormalizeServerName(host);
    if (isDnsName(name)) hosts_.insert(std::move(name));
  }
}

Result<std::string> CertManager::HostName(std::string_view server_name) const {
  std::string name = NormalizeServerName(server_name);
  if (name.empty()) return Fail("acme: missing server name");
  if (!hosts_.contains(name)) return Fail("acme: host " + Quoted(name) + " is not on the allow-list");
  return name;
}

CertifiedKeyPtr CertManager::Current(const std::string& name, bool start_renewal) {
  std::lock_guard lock(mu_);
  auto it = certs_.find(name);
  const auto now = SystemClock::now();
  if (it == certs_.end() || !usable(*it->second, now)) return nullptr;
  if (start_renewal && renewalDue(*it->second, now) && !issuing_.contains(name)) {
    auto failed = renewal_failed_at_.find(name);
    if (failed == renewal_failed_at_.end() || std::chrono::steady_clock::now() - failed->second >= kRenewalRetryPause) {
      issueLocked(name, true);
    }
  }
  return it->second;
}

asio::awaitable<Result<CertifiedKeyPtr>> CertManager::Obtain(const std::string& name) {
  if (auto cert = Current(name, false)) co_return cert;
  std::shared_ptr<Issue> issue;
  {
    std::lock_guard lock(mu_);
    issue = issueLocked(name, false);
  }
  co_return co_await issue->Wait();
}

CertifiedKeyPtr CertManager::ChallengeCert(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = challenges_.find(name);
  return it == challenges_.end() ? nullptr : it->second;
}

void CertManager::PutChallengeCert(const std::string& name, CertifiedKeyPtr cert) {
  std::lock_guard lock(mu_);
  challenges_[name] = std::move(cert);
}

void CertManager::RemoveChallengeCert(const std::string& name) {
  std::lock_guard lock(mu_);
  challenges_.erase(name);
}

std::shared_ptr<CertManager::Issue> CertManager::issueLocked(const std::string& name, bool renewing) {
  if (auto it = issuing_.find(name); it != issuing_.end()) return it->second;
  auto issue = std::make_shared<Issue>();
  issuing_.emplace(name, issue);
  asio::post(blockingPool(), [self = shared_from_this(), name, renewing, issue] {
    auto result = self->obtainBlocking(name, renewing);
    self->finish(name, renewing, result);
    issue->Complete(std::move(result));
  });
  return issue;
}

Result<CertifiedKeyPtr> CertManager::obtainBlocking(const std::string& name, bool renewing) {
  // A stored certificate serves a waiting handshake while it is valid (its renewal follows on
  // a later handshake); a renewal takes it only when another process has renewed it already.
  if (auto stored = cache_.LoadCertificate(name)) {
    const auto now = SystemClock::now();
    if (usable(*stored, now) && (!renewing || !renewalDue(*stored, now))) {
      return std::make_shared<const CertifiedKey>(std::move(*stored));
    }
  }
  return issueBlocking(name);
}

Result<CertifiedKeyPtr> CertManager::issueBlocking(const std::string& name) {
  std::string account_url;
  {
    std::lock_guard lock(account_mu_);
    if (!account_key_) {
      auto key = cache_.LoadOrCreateAccountKey();
      if (!key) return Fail(key.error());
      account_key_ = std::move(*key);
    }
    account_url = account_url_;
  }
  // The key is set once and never replaced, so it is used outside the lock.
  AcmeClient client(settings_.client, account_key_.get(), account_url);
  auto cert_key = NewEcKey();
  if (!cert_key) return Fail(cert_key.error());
  auto chain = client.ObtainCertificate(name, cert_key->get(), *this);
  if (!client.AccountUrl().empty()) {
    std::lock_guard lock(account_mu_);
    account_url_ = client.AccountUrl();
  }
  if (!chain) return Fail(chain.error());
  auto cert = VerifyIssuedChain(*chain, name, std::move(*cert_key), SystemClock::now());
  if (!cert) return Fail(cert.error());
  // A certificate that cannot be stored is still good to serve; the next start obtains another.
  if (auto stored = cache_.StoreCertificate(name, *cert); !stored) {
    log("acme: cannot store the certificate for " + Quoted(name) + ": " + stored.error().Text());
  }
  return std::make_shared<const CertifiedKey>(std::move(*cert));
}

void CertManager::finish(const std::string& name, bool renewing, const Result<CertifiedKeyPtr>& result) {
  {
    std::lock_guard lock(mu_);
    issuing_.erase(name);
    if (result) {
      certs_[name] = *result;
      renewal_failed_at_.erase(name);
      // A stored certificate close to its end serves the waiting handshakes and is renewed
      // right away.
      if (!renewing && renewalDue(**result, SystemClock::now())) issueLocked(name, true);
    } else if (renewing) {
      renewal_failed_at_[name] = std::chrono::steady_clock::now();
    }
  }
  if (!result && renewing) {
    log("acme: renewing the certificate for " + Quoted(name) + " failed: " + result.error().Text());
  }
}

void CertManager::Close() {
  std::lock_guard lock(log_mu_);
  log_ = nullptr;
}

void CertManager::log(const std::string& line) {
  std::lock_guard lock(log_mu_);
  if (log_) log_(line);
}

}  // namespace kyr::endpoint::certs
