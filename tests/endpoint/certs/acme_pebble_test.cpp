// ACME mode against pebble: the authority really validates the TLS-ALPN-01 challenge against
// the agent's own listener, and rejects half of the good nonces to make the client retry.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "endpoint/certs/acme_tls_config.h"
#include "endpoint/certs/pem_io.h"
#include "support/pebble_fixture.h"
#include "support/temp_dir.h"
#include "test_pairs.h"
#include "tls_harness.h"

namespace kyr::endpoint::certs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The listener and pebble are shared by the suite, since pebble is told the listener's port once,
// at its start. Tests swap the listener's config with `Use` and each has its own host name; the
// cache directory is new for every test.
class AcmePebbleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come first: its port is where pebble connects to validate a challenge.
    listener_ = new test::AgentListener();
    pebble_ = new kyr::test::PebbleFixture({.tls_port = listener_->Port(), .nonce_reject_percent = 50});
  }
  static void TearDownTestSuite() {
    // Pebble goes first, as it was started with the listener's port.
    delete pebble_;
    delete listener_;
  }
  void SetUp() override {
    // A fatal failure in `SetUp` skips the test body, so a pebble that did not start is reported
    // with its own text instead of as failed handshakes.
    ASSERT_EQ(pebble_->Error(), "");
    // The listener outlives the tests, so lines of an earlier one would otherwise still be found
    // by `challengeAnswered`.
    listener_->ClearErrors();
  }

  TLSServerConfigPtr newConfig(std::vector<std::string> hosts, std::string directory_url = "") {
    AcmeSettings settings;
    settings.cache_dir = cache_.Path().string();
    settings.hosts = std::move(hosts);
    // An empty URL selects pebble; the restart check passes an unreachable one to prove that no
    // authority is needed.
    settings.client.directory_url = directory_url.empty() ? pebble_->DirectoryUrl() : directory_url;
    settings.client.email = "ops@kyr.test";
    // The API's HTTPS certificate is checked against this CA. It is separate from the root that
    // `probe` uses for the issued certificates.
    settings.client.http.ca_file = pebble_->ApiCaFile();
    return NewAcmeTLSConfig(std::move(settings));
  }
  // A handshake that checks the chain against pebble's root, unless `verify` is false.
  test::ProbeResult probe(const std::string& host, std::vector<std::string> protocols = {"h2"}, bool verify = true) {
    return test::Probe(listener_->Port(), {.server_name = host,
                                           .protocols = std::move(protocols),
                                           .ca_file = verify ? pebble_->IssuerRootFile() : ""});
  }
  // Puts a certificate for `host` into the cache as if an earlier run had stored it.
  std::string plant(const std::string& host, std::chrono::seconds from, std::chrono::seconds to) {
    auto pair = test::MakePair(host, from, to, 0, 4242);
    // The name and the order of key and certificate must match what the config looks for in its
    // cache. The stream closes at the end of the statement, so call this before `newConfig`.
    std::ofstream(cache_.Path() / (host + ".acme.pem")) << pair.key_pem << pair.cert_pem;
    return "1092";  // 4242 in hexadecimal
  }
  // The answered challenge is recorded in the listener's error list, so that list is not empty
  // after a successful issuance and must not be taken as a sign of failure.
  bool challengeAnswered(const std::string& host) {
    auto errors = listener_->Errors();
    return std::ranges::count(errors, "acme: answered the tls-alpn-01 challenge for \"" + host + "\"") > 0;
  }

  static test::AgentListener* listener_;
  static kyr::test::PebbleFixture* pebble_;
  kyr::test::TempDir cache_;
};

test::AgentListener* AcmePebbleTest::listener_ = nullptr;
kyr::test::PebbleFixture* AcmePebbleTest::pebble_ = nullptr;

TEST_F(AcmePebbleTest, FirstHandshakeWaitsForTheCertificateWhichIsThenKept) {
  listener_->Use(newConfig({"one.kyr.test"}));
  // The time is printed and stored as a test property, but no limit is enforced on it.
  const auto start = std::chrono::steady_clock::now();
  auto first = probe("one.kyr.test");
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(first.ok) << first.error << " / " << testing::PrintToString(listener_->Errors());
  std::cout << "first certificate from pebble after " << elapsed.count() << " ms\n";
  RecordProperty("first_certificate_ms", static_cast<int>(elapsed.count()));
  EXPECT_EQ(first.protocol, "h2");
  EXPECT_EQ(first.line, "h2");
  EXPECT_NE(first.issuer.find("Pebble"), std::string::npos);
  EXPECT_TRUE(challengeAnswered("one.kyr.test")) << "pebble validated against our listener";

  auto again = probe("one.kyr.test");
  ASSERT_TRUE(again.ok) << again.error;
  // A second issuance would bring another serial, so an equal one means the first certificate was
  // kept.
  EXPECT_EQ(again.serial, first.serial);

  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  for (const char* file : {"acme_account.key", "one.kyr.test.acme.pem"}) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(fs::exists(cache_.Path() / file));
    // Compared for equality, so one extra bit, such as group read in 0640, fails the test.
    EXPECT_EQ(fs::status(cache_.Path() / file).permissions() & fs::perms::all, owner_only);
  }

  // A later start serves the stored certificate without asking any authority.
  listener_->Use(newConfig({"one.kyr.test"}, "https://127.0.0.1:1/dir"));
  auto restarted = probe("one.kyr.test");
  ASSERT_TRUE(restarted.ok) << restarted.error << " / " << testing::PrintToString(listener_->Errors());
  EXPECT_EQ(restarted.serial, first.serial);
}

TEST_F(AcmePebbleTest, ConcurrentHandshakesShareOneIssuance) {
  listener_->Use(newConfig({"two.kyr.test"}));
  // Sized before the threads start, so the vector never reallocates under them. Each thread writes
  // its own element, and the results are read only after the joins.
  std::vector<test::ProbeResult> seen(3);
  std::vector<std::thread> clients;
  for (auto& s : seen) clients.emplace_back([&] { s = probe("two.kyr.test"); });
  for (auto& c : clients) c.join();
  for (const auto& s : seen) {
    ASSERT_TRUE(s.ok) << s.error << " / " << testing::PrintToString(listener_->Errors());
    // Separate orders would have produced certificates with different serials.
    EXPECT_EQ(s.serial, seen[0].serial);
  }
}

TEST_F(AcmePebbleTest, ProtocolsAreChosenInServerOrder) {
  listener_->Use(newConfig({"three.kyr.test"}));
  // Gets the certificate first, so the cases below differ in protocol negotiation alone.
  ASSERT_TRUE(probe("three.kyr.test").ok);
  struct Case {
    std::vector<std::string> offered;
    std::string agreed;  // "-" for a refused handshake
  };
  // The second row offers http/1.1 first and still agrees on h2, so the server's order decides.
  // Offering nothing is accepted without a protocol, while offering just an unknown one is
  // refused.
  const Case cases[] = {{{"h2"}, "h2"},
                        {{"http/1.1", "h2"}, "h2"},
                        {{"http/1.1"}, "http/1.1"},
                        {{}, ""},
                        {{"spdy/3"}, "-"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.offered));
    auto seen = probe("three.kyr.test", c.offered);
    if (c.agreed == "-") {
      EXPECT_FALSE(seen.ok);
      continue;
    }
    ASSERT_TRUE(seen.ok) << seen.error;
    EXPECT_EQ(seen.protocol, c.agreed);
    EXPECT_EQ(seen.line, c.agreed) << "the local server learns the same protocol";
  }
}

TEST_F(AcmePebbleTest, ExpiredStoredCertificateIsReplacedBeforeTheHandshakeGoesOn) {
  // Ended a day ago, so unlike a certificate near its end it cannot be served in the meantime.
  const std::string planted = plant("four.kyr.test", -48h, -24h);
  listener_->Use(newConfig({"four.kyr.test"}));
  auto seen = probe("four.kyr.test");
  // The probe checks against pebble's root, which the planted certificate does not chain to, so
  // serving that one would fail here already.
  ASSERT_TRUE(seen.ok) << seen.error << " / " << testing::PrintToString(listener_->Errors());
  EXPECT_NE(seen.serial, planted);
}

TEST_F(AcmePebbleTest, CertificateNearItsEndIsServedWhileItIsRenewed) {
  // 20 days used and one left of a 21-day life: still valid, but due for renewal.
  const std::string planted = plant("five.kyr.test", -20 * 24h, 24h);
  listener_->Use(newConfig({"five.kyr.test"}));
  // Verification is off because the planted certificate does not come from pebble.
  auto first = probe("five.kyr.test", {"h2"}, false);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.serial, planted) << "served at once, renewal runs in the background";

  test::ProbeResult renewed;
  // Probes until a different serial appears or 30 seconds have passed. On a timeout the last
  // result falls through to the assertions below, which report it.
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    renewed = probe("five.kyr.test", {"h2"}, false);
    if (renewed.ok && renewed.serial != planted) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(renewed.ok) << renewed.error;
  EXPECT_NE(renewed.serial, planted);
  EXPECT_NE(renewed.issuer.find("Pebble"), std::string::npos);
  // Read right after the new serial was first served, so the renewed chain must be in the file by
  // then as well.
  auto stored = ReadFileText(cache_.Path() / "five.kyr.test.acme.pem");
  ASSERT_TRUE(stored);
  auto chain = ParseCertificates(*stored, "cache");
  ASSERT_TRUE(chain);
  // The leaf is the first certificate of the chain, and its serial is the one a client sees.
  EXPECT_EQ(test::SerialHex(chain->front().get()), renewed.serial);
}

TEST_F(AcmePebbleTest, RsaAccountKeyOfAnEarlierRunSignsWithRs256) {
  KeyPtr rsa(EVP_RSA_gen(2048));
  // Planted before the config exists, so the client finds an account key and has no need to make
  // its own.
  std::ofstream(cache_.Path() / "acme_account.key") << PrivateKeyPem(rsa.get());
  listener_->Use(newConfig({"six.kyr.test"}));
  auto seen = probe("six.kyr.test");
  ASSERT_TRUE(seen.ok) << seen.error << " / " << testing::PrintToString(listener_->Errors());
  EXPECT_TRUE(challengeAnswered("six.kyr.test")) << "the key authorization used the RSA key's thumbprint";
}

}  // namespace
}  // namespace kyr::endpoint::certs
