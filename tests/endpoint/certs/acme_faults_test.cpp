// ACME mode against an authority that misbehaves on request: each fault fails the handshake
// that waited for the certificate with a clear text, stores nothing, and the next handshake
// tries again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "endpoint/certs/acme_tls_config.h"
#include "fake_authority.h"
#include "test_pairs.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tls_harness.h"

namespace kyr::endpoint::certs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Fault;

constexpr const char* kHost = "a.kyr.test";

// One fault and the exact error that the waiting handshake must report.
struct FaultCase {
  const char* name;
  Fault fault;
  // "<base>" stands for the authority's URL; a text ending in "..." is a prefix.
  std::string error;
};

const FaultCase kFaultCases[] = {
    {"DirectoryAnswers500", Fault::kDirectoryFails,
     "acme: <base>/dir answered 500: urn:ietf:params:acme:error:serverInternal: boom"},
    {"DirectoryIsNotJson", Fault::kDirectoryNotJson, "acme: bad JSON from <base>/dir: not a JSON object"},
    {"NoNonce", Fault::kNoNonce, "acme: no Replay-Nonce from <base>/nonce"},
    {"OrderWithoutLocation", Fault::kNoOrderLocation, "acme: no Location from <base>/order"},
    {"NoTlsAlpnChallenge", Fault::kNoTlsAlpnChallenge, "acme: no tls-alpn-01 challenge for \"a.kyr.test\""},
    {"AuthorizationFails", Fault::kAuthorizationFails,
     "acme: authorization for \"a.kyr.test\" failed: urn:ietf:params:acme:error:unauthorized: no answer at 127.0.0.1"},
    {"AuthorizationNeverSettles", Fault::kAuthorizationStuck, "acme: gave up waiting for <base>/authz/1"},
    {"OrderFails", Fault::kOrderFails,
     "acme: order for \"a.kyr.test\" failed: urn:ietf:params:acme:error:rejectedIdentifier: not today"},
    {"ChainIsGarbage", Fault::kChainGarbage, "tls: no certificate in certificate chain for \"a.kyr.test\""},
    {"ChainForAnotherKey", Fault::kChainForOtherKey, "tls: private key does not match public key"},
    {"ChainForAnotherName", Fault::kChainForOtherName, "acme: certificate is not valid for \"a.kyr.test\""},
};

// Also serves the plain `TEST_F` tests through the alias `AcmeAuthorityTest`; those must not call
// `GetParam`, as they have no parameter. Members are destroyed in reverse order, so the listener
// goes before the authority, the cache directory and the log members.
class AcmeFaultTest : public ::testing::TestWithParam<FaultCase> {
 protected:
  TLSServerConfigPtr newConfig(const std::string& directory_url) {
    AcmeSettings settings;
    settings.cache_dir = cache_.Path().string();
    settings.hosts = {kHost};
    settings.client.directory_url = directory_url;
    settings.client.email = "ops@kyr.test";
    // Short limits keep the stuck cases quick. The `RetryAfterIsHonoured` test also relies on this
    // second being shorter than the five the authority asks for.
    settings.client.order_timeout = 1s;
    settings.client.poll_interval = 50ms;
    // The callback reaches `logs_` through `this`, so the fixture must outlive the config's use of
    // it. The lock lets a line arrive from another thread while `logged` is searching.
    settings.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    };
    return NewAcmeTLSConfig(std::move(settings));
  }
  // True once `line` was logged; waits up to five seconds for it.
  bool logged(const std::string& line) {
    // 500 rounds of 10 ms make up the five seconds.
    for (int i = 0; i < 500; ++i) {
      {
        // Held for the search alone: sleeping with the lock would block the callback that is to
        // add the line.
        std::lock_guard lock(mu_);
        if (std::ranges::count(logs_, line) > 0) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mu_);
    // Prints what was logged instead, which the caller's `EXPECT_TRUE` could not show.
    ADD_FAILURE() << "logged: " << testing::PrintToString(logs_);
    return false;
  }
  test::ProbeResult probe() { return test::Probe(listener_.Port(), {.server_name = kHost, .protocols = {"h2"}}); }
  bool cached() const { return fs::exists(cache_.Path() / "a.kyr.test.acme.pem"); }

  std::mutex mu_;
  std::vector<std::string> logs_;
  kyr::test::TempDir cache_;
  test::FakeAuthority authority_;
  test::AgentListener listener_;
};

TEST_P(AcmeFaultTest, HandshakeFailsAndTheNextOneTriesAgain) {
  const auto& c = GetParam();
  // Set before the listener gets its config, so the very first request already meets the fault.
  authority_.SetFault(c.fault);
  listener_.Use(newConfig(authority_.DirectoryUrl()));

  auto failed = probe();
  EXPECT_FALSE(failed.ok);
  std::string expected = c.error;
  // The authority's address is known only at run time, so the marker's 6 characters are replaced
  // here. Just the first marker is handled, and no row has more than one.
  if (auto at = expected.find("<base>"); at != std::string::npos) expected.replace(at, 6, authority_.Base());
  // Comparing whole vectors also demands that exactly one error was recorded.
  EXPECT_EQ(listener_.WaitForErrors(), std::vector<std::string>{expected});
  EXPECT_FALSE(cached()) << "nothing is stored after a failure";

  // The listener keeps the same config, so a failure remembered from the first attempt would show
  // up as a second failed handshake.
  authority_.SetFault(Fault::kNone);
  listener_.ClearErrors();
  auto next = probe();
  ASSERT_TRUE(next.ok) << next.error << " / " << testing::PrintToString(listener_.Errors());
  EXPECT_EQ(next.protocol, "h2");
  // The common name that `FakeAuthority` gives its CA, so the certificate came from the order and
  // not from elsewhere.
  EXPECT_NE(next.issuer.find("fake acme ca"), std::string::npos);
  EXPECT_TRUE(cached());
}

INSTANTIATE_TEST_SUITE_P(Faults, AcmeFaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

using AcmeAuthorityTest = AcmeFaultTest;

TEST_F(AcmeAuthorityTest, BadNonceIsRetriedWithTheFreshNonce) {
  authority_.SetFault(Fault::kBadNonceOnce);
  listener_.Use(newConfig(authority_.DirectoryUrl()));
  auto seen = probe();
  ASSERT_TRUE(seen.ok) << seen.error << " / " << testing::PrintToString(listener_.Errors());

  // The refused request and its retry are the first two signed ones; the retry carries the
  // nonce that came with the refusal, the one handed out just before it.
  auto used = authority_.NoncesUsed();
  auto given = authority_.NoncesGiven();
  // These assertions must be fatal: the lines after them index `used` and dereference the iterator
  // past the refused nonce.
  ASSERT_GE(used.size(), 2u);
  auto refusal = std::find(given.begin(), given.end(), used[0]);
  ASSERT_NE(refusal, given.end());
  ASSERT_NE(refusal + 1, given.end());
  EXPECT_EQ(used[1], *(refusal + 1));
  EXPECT_NE(used[1], used[0]);
}

TEST_F(AcmeAuthorityTest, AuthorityDownFailsTheHandshake) {
  // The port was free when it was picked, so the connect should be refused.
  const std::string url = "http://127.0.0.1:" + std::to_string(kyr::test::FreeLoopbackPort()) + "/dir";
  listener_.Use(newConfig(url));
  EXPECT_FALSE(probe().ok);
  auto errors = listener_.WaitForErrors();
  ASSERT_EQ(errors.size(), 1u);
  // Just the start is compared, because the rest comes from the failed connection and is not fixed
  // here.
  EXPECT_TRUE(errors[0].starts_with("Get \"" + url + "\": ")) << errors[0];
  EXPECT_FALSE(cached());
}

TEST_F(AcmeAuthorityTest, RetryAfterIsHonoured) {
  // This fault sends `Retry-After: 5`. If the client ignored it and polled every 50 ms, about 20
  // requests would fit into the one-second limit instead of two.
  authority_.SetFault(Fault::kAuthorizationLater);
  listener_.Use(newConfig(authority_.DirectoryUrl()));
  EXPECT_FALSE(probe().ok);
  EXPECT_EQ(listener_.WaitForErrors(), std::vector<std::string>{"acme: gave up waiting for " + authority_.Base() +
                                                                "/authz/1"});
  // The first look and one poll: a wait of five seconds does not fit in the order's second.
  EXPECT_EQ(authority_.AuthorizationRequests(), 2);
}

TEST_F(AcmeAuthorityTest, FailedRenewalKeepsServingAndWaitsBeforeTheNextTry) {
  // Valid since 20 days ago with one day left, so it can still be served but is due for renewal.
  // Serial 4242 is 1092 in hexadecimal, which tells it apart from the authority's own
  // certificates.
  auto due = test::MakePair(kHost, -20 * 24h, 24h, 0, 4242);
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the config is made. The key comes first, then the certificate.
  std::ofstream(cache_.Path() / "a.kyr.test.acme.pem") << due.key_pem << due.cert_pem;
  authority_.SetFault(Fault::kOrderFails);
  listener_.Use(newConfig(authority_.DirectoryUrl()));

  // The stored certificate serves the handshake and its renewal starts at once.
  auto first = probe();
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.serial, "1092");
  // Waiting for this line matters: the second probe must come after the renewal has failed, or the
  // order count would say nothing about a new try.
  EXPECT_TRUE(logged("acme: renewing the certificate for \"a.kyr.test\" failed: acme: order for \"a.kyr.test\" "
                     "failed: urn:ietf:params:acme:error:rejectedIdentifier: not today"));
  auto second = probe();
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(second.serial, "1092");
  // The authority counts each request to its order URL, so a second attempt would give 2.
  EXPECT_EQ(authority_.Orders(), 1) << "no new try right after a failure";
}

TEST_F(AcmeAuthorityTest, CertificateThatCannotBeStoredIsStillServed) {
  // A directory in the file's place makes the write fail for root too, which removing permissions
  // would not.
  fs::create_directories(cache_.Path() / "a.kyr.test.acme.pem");
  listener_.Use(newConfig(authority_.DirectoryUrl()));
  auto seen = probe();
  ASSERT_TRUE(seen.ok) << seen.error << " / " << testing::PrintToString(listener_.Errors());
  // The handshake succeeds, so the log is where the failed write can be seen.
  EXPECT_TRUE(logged("acme: cannot store the certificate for \"a.kyr.test\": write " +
                     (cache_.Path() / "a.kyr.test.acme.pem").string() + ": is a directory"));
}

struct AccountKeyCase {
  const char* name;
  std::string key_pem;
  std::string error;  // "<dir>" stands for the certificate directory
};

TEST_F(AcmeAuthorityTest, UnusableStoredAccountKeyFailsTheHandshake) {
  // A well-formed key on a curve the client does not sign with: it gets past reading the file and
  // fails later than the first row, as the `jws` error shows.
  KeyPtr p384(EVP_EC_gen("P-384"));
  const AccountKeyCase cases[] = {
      {"NotAKey", "hello", "tls: no private key in <dir>/acme_account.key"},
      {"UnsupportedCurve", PrivateKeyPem(p384.get()), "jws: unsupported account key type"},
  };
  // One config serves both rows, so the second error can appear only if the key file is read again
  // after the first failure.
  listener_.Use(newConfig(authority_.DirectoryUrl()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening the stream truncates the file, so the key of the previous row leaves nothing behind.
    std::ofstream(cache_.Path() / "acme_account.key") << c.key_pem;
    listener_.ClearErrors();
    EXPECT_FALSE(probe().ok);
    std::string expected = c.error;
    // Replaces the 5 characters of the marker; a row without it is compared as it stands.
    if (auto at = expected.find("<dir>"); at != std::string::npos) expected.replace(at, 5, cache_.Path().string());
    EXPECT_EQ(listener_.WaitForErrors(), std::vector<std::string>{expected});
  }
}

}  // namespace
}  // namespace kyr::endpoint::certs
