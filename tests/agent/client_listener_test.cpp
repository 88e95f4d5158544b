/*
 * Checks the self-signed certificate made for the agent's API listener and the rules for creating
 * that listener. One test takes the certificate apart with OpenSSL, using two helpers that turn
 * names and times into comparable values. The others deal with a listener shared by the whole
 * process, so the test that expects none yet must run before anything else in its process makes
 * one. The failing first call is tried in a child process for the same reason.
 */
#include "agent/client_listener.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <ctime>

#include "agent/api_certificate.h"
#include "support/devserver_fixture.h"

namespace kyr::agent {
namespace {

std::string nameEntry(X509_NAME* name, int nid) {
  char buf[256] = {};
  int n = X509_NAME_get_text_by_NID(name, nid, buf, sizeof buf);
  return n < 0 ? std::string("<none>") : std::string(buf, n);
}

std::time_t asTime(const ASN1_TIME* t) {
  std::tm parts{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &parts), 1);
  // ASN.1 times are in UTC, so timegm is used; mktime would shift the result by the host's time
  // zone.
  return timegm(&parts);
}

TEST(GenX509KeyPairTest, MakesTheListenerCertificate) {
  test::ScopedEnv domain("KELOWAY_BASE_DOMAIN", "agents.example");
  // The clock is read on both sides of the call, since the certificate's second can't be known
  // beforehand but must lie between the two.
  const std::time_t before = std::time(nullptr);
  auto made = GenX509KeyPair();
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(made) << made.error().Text();
  X509* cert = made->Leaf();

  EXPECT_EQ(EVP_PKEY_get_base_id(made->key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(made->key.get()), 2048);
  EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);

  // The serial number is the creation time, and the validity runs ten calendar years from it.
  std::int64_t serial = 0;
  ASSERT_EQ(ASN1_INTEGER_get_int64(&serial, X509_get0_serialNumber(cert)), 1);
  EXPECT_GE(serial, before);
  EXPECT_LE(serial, after);
  const std::time_t not_before = asTime(X509_get0_notBefore(cert));
  EXPECT_EQ(not_before, serial);
  std::tm ten_years{};
  gmtime_r(&not_before, &ten_years);
  // Adding to tm_year and letting timegm normalise gives calendar years, not a fixed number of
  // seconds: a start on 29 February 2028 gives 1 March 2038.
  ten_years.tm_year += 10;
  EXPECT_EQ(asTime(X509_get0_notAfter(cert)), timegm(&ten_years));

  X509_NAME* subject = X509_get_subject_name(cert);
  EXPECT_EQ(nameEntry(subject, NID_commonName), "agents.example");
  EXPECT_EQ(nameEntry(subject, NID_organizationName), "agents.example");
  EXPECT_EQ(nameEntry(subject, NID_organizationalUnitName), "Keloway Agent");
  EXPECT_EQ(nameEntry(subject, NID_countryName), "IN");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert)), 0);
  EXPECT_EQ(X509_verify(cert, made->key.get()), 1) << "not signed with its own key";

  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert);
  ASSERT_NE(ski, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)), ASN1_STRING_length(ski)),
            "KelowayAPI");
  EXPECT_EQ(X509_get_key_usage(cert), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT |
                                                                  KU_KEY_CERT_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(cert), static_cast<std::uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(cert), 1) << "basic constraints must say CA";
  EXPECT_LT(X509_get_ext_by_NID(cert, NID_subject_alt_name, -1), 0) << "no alternative names";

  // Every start gets a key of its own.
  auto again = GenX509KeyPair();
  ASSERT_TRUE(again);
  // EVP_PKEY_eq returns 1 for equal keys and 0 or a negative number otherwise, hence the
  // comparison with 1.
  EXPECT_NE(EVP_PKEY_eq(made->key.get(), again->key.get()), 1);
}

TEST(ClientListenerTest, MadeOncePerProcessOnLoopbackByDefault) {
  ASSERT_EQ(ProcessClientListener(), nullptr);
  ASSERT_TRUE(InitClientListener(""));
  auto first = ProcessClientListener();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GivenLocalAddress(), "127.0.0.1:0");
  auto address = first->LocalAddress();
  ASSERT_TRUE(address) << address.error().Text();
  EXPECT_EQ(address->first, "127.0.0.1");
  EXPECT_GT(address->second, 0);

  // Another address later changes nothing: the proxy's local address stays valid.
  EXPECT_TRUE(InitClientListener("127.0.0.1:1"));
  EXPECT_EQ(ProcessClientListener(), first);
  EXPECT_EQ(ProcessClientListener()->LocalAddress(), address);
}

// Runs in a fresh process: the listener of this one is made already.
TEST(ClientListenerDeathTest, FailedFirstCallIsNotLaterReportedAsSuccess) {
  // The threadsafe style runs the test binary again for the child, so a listener made by an
  // earlier test isn't inherited as it would be after a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto first = InitClientListener("127.0.0.1:notaport");
        auto second = InitClientListener("");
        bool ok = !first && !second && second.error() == first.error() && ProcessClientListener() == nullptr;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ClientListenerTest, ReportsTheBoundAddress) {
  struct Case {
    const char* given;
    const char* host;
  };
  for (const Case& c : {Case{"127.0.0.1:0", "127.0.0.1"}, Case{"[::1]:0", "::1"}}) {
    auto listener = NewCustomListener(c.given);
    if (!listener && std::string(c.given).starts_with("[")) continue;  // no IPv6 here
    ASSERT_TRUE(listener) << c.given << ": " << listener.error().Text();
    auto address = (*listener)->LocalAddress();
    ASSERT_TRUE(address) << c.given << ": " << address.error().Text();
    EXPECT_EQ(address->first, c.host);
    EXPECT_GT(address->second, 0);
  }
  EXPECT_FALSE(NewCustomListener("127.0.0.1:notaport"));
}

}  // namespace
}  // namespace kyr::agent
