#include "endpoint/certs/ssl_certs.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "endpoint/certs/pem_io.h"
#include "support/temp_dir.h"
#include "test_pairs.h"
#include "tls_harness.h"

namespace kyr::endpoint::certs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::MakePair;
using test::SerialHex;

constexpr const char* kName = "kyr.test";

std::string readText(const fs::path& path) { return ReadFileText(path).value_or(""); }
void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The certificate a configuration presents.
std::string servedSerial(const TLSServerConfigPtr& config) {
  return SerialHex(SSL_CTX_get0_certificate(config->Context()->native_handle()));
}
std::string fileSerial(const fs::path& cert_file) {
  auto chain = ParseCertificates(readText(cert_file), cert_file.string());
  return chain ? SerialHex(chain->front().get()) : "";
}

class SslCertsTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.Path() / "cert"; }
  fs::path file(const std::string& suffix) const { return dir() / (std::string(kName) + suffix); }

  kyr::test::TempDir tmp_;
};

TEST_F(SslCertsTest, GeneratedPairFollowsTheTemplate) {
  ASSERT_TRUE(GenerateSSLCert(dir().string(), kName));

  const std::string cert_pem = readText(file("_generated.crt"));
  const std::string key_pem = readText(file("_generated.key"));
  EXPECT_EQ(cert_pem.find("-----BEGIN CERTIFICATE-----"), 0u);
  EXPECT_EQ(cert_pem.find("-----BEGIN", 1), std::string::npos) << "one PEM block";
  EXPECT_EQ(key_pem.find("-----BEGIN PRIVATE KEY-----"), 0u) << "PKCS #8";
  EXPECT_EQ(fs::status(file("_generated.key")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto pair = LoadCertifiedKey(file("_generated.crt"), file("_generated.key"));
  ASSERT_TRUE(pair) << pair.error().Text();
  X509* cert = pair->Leaf();
  EXPECT_EQ(EVP_PKEY_get_base_id(pair->key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pair->key.get()), 2048);
  EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);

  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  EXPECT_LE(BN_num_bits(serial), 128);
  EXPECT_FALSE(BN_is_negative(serial));
  BN_free(serial);

  X509_NAME* subject = X509_get_subject_name(cert);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 0))), NID_organizationName);
  char org[64] = {};
  X509_NAME_get_text_by_NID(subject, NID_organizationName, org, sizeof org);
  EXPECT_STREQ(org, kName);
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert)), 0);
  EXPECT_EQ(X509_get_ext_by_NID(cert, NID_subject_alt_name, -1), -1);
  EXPECT_EQ(X509_verify(cert, pair->key.get()), 1) << "signed with its own key";

  EXPECT_EQ(pair->not_after - pair->not_before, 365 * 24h);
  EXPECT_LE(std::chrono::abs(pair->not_before - std::chrono::system_clock::now()), 60s);

  EXPECT_EQ(X509_get_key_usage(cert), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(cert), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_GE(X509_get_ext_by_NID(cert, NID_basic_constraints, -1), 0);
  EXPECT_EQ(X509_check_ca(cert), 0) << "not a certificate authority";
}

// What the second start of a plug-in serves after something happened to the directory.
enum class Served { kSameGenerated, kNewGenerated, kUser };

struct RestartCase {
  const char* name;
  std::function<void(const fs::path& dir)> between;
  Served served;
};

void writeUserPair(const fs::path& dir) {
  fs::create_directories(dir);
  auto user = MakePair("user.kyr.test", -1h, 24h);
  writeText(dir / (std::string(kName) + ".crt"), user.cert_pem);
  writeText(dir / (std::string(kName) + ".key"), user.key_pem);
}

const RestartCase kRestartCases[] = {
    {"NothingChanged", [](const fs::path&) {}, Served::kSameGenerated},
    {"UserPairPlaced", writeUserPair, Served::kUser},
    {"OnlyUserCertificatePlaced",
     [](const fs::path& dir) { writeText(dir / (std::string(kName) + ".crt"), MakePair("u", -1h, 1h).cert_pem); },
     Served::kSameGenerated},
    {"GeneratedKeyRemoved", [](const fs::path& dir) { fs::remove(dir / (std::string(kName) + "_generated.key")); },
     Served::kNewGenerated},
    {"GeneratedPairExpired",
     [](const fs::path& dir) {
       auto expired = MakePair("", -48h, -24h, 2048);
       writeText(dir / (std::string(kName) + "_generated.crt"), expired.cert_pem);
       writeText(dir / (std::string(kName) + "_generated.key"), expired.key_pem);
     },
     Served::kNewGenerated},
    {"GeneratedKeyOfAnotherPair",
     [](const fs::path& dir) { writeText(dir / (std::string(kName) + "_generated.key"), MakePair("", -1h, 1h).key_pem); },
     Served::kNewGenerated},
    {"GeneratedCertificateDamaged",
     [](const fs::path& dir) { writeText(dir / (std::string(kName) + "_generated.crt"), "not a certificate"); },
     Served::kNewGenerated},
};

class RestartTest : public SslCertsTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartTest, ServesTheRightPair) {
  auto first = GetSslTLSConfig(dir().string(), kName);
  ASSERT_TRUE(first) << first.error().Text();
  const std::string first_serial = servedSerial(*first);
  EXPECT_EQ(first_serial, fileSerial(file("_generated.crt")));

  GetParam().between(dir());
  auto second = GetSslTLSConfig(dir().string(), kName);
  ASSERT_TRUE(second) << second.error().Text();
  const std::string served = servedSerial(*second);
  switch (GetParam().served) {
    case Served::kSameGenerated:
      EXPECT_EQ(served, first_serial);
      break;
    case Served::kNewGenerated:
      EXPECT_NE(served, first_serial);
      EXPECT_EQ(served, fileSerial(file("_generated.crt")));
      break;
    case Served::kUser:
      EXPECT_EQ(served, fileSerial(file(".crt")));
      break;
  }
  // Whatever was served, the generated files on disk are one pair.
  if (GetParam().served != Served::kUser) {
    EXPECT_TRUE(LoadCertifiedKey(file("_generated.crt"), file("_generated.key")));
  }
}

INSTANTIATE_TEST_SUITE_P(Restarts, RestartTest, ::testing::ValuesIn(kRestartCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  // Prepares the directory; gives the expected error with "<dir>" standing for the directory.
  std::function<void(const fs::path& dir)> arrange;
  std::string error;
};

void writeUser(const fs::path& dir, const std::string& cert, const std::string& key) {
  fs::create_directories(dir);
  writeText(dir / (std::string(kName) + ".crt"), cert);
  writeText(dir / (std::string(kName) + ".key"), key);
}

const FailureCase kFailureCases[] = {
    {"CertificateFileWithoutCertificate",
     [](const fs::path& dir) { writeUser(dir, "hello", MakePair("", -1h, 1h).key_pem); },
     "tls: no certificate in <dir>/kyr.test.crt"},
    {"CertificateBlockDamaged",
     [](const fs::path& dir) {
       writeUser(dir, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", MakePair("", -1h, 1h).key_pem);
     },
     "tls: bad certificate in <dir>/kyr.test.crt: wrong tag"},
    {"KeyFileWithoutKey",
     [](const fs::path& dir) {
       auto pair = MakePair("", -1h, 1h);
       writeUser(dir, pair.cert_pem, pair.cert_pem);
     },
     "tls: no private key in <dir>/kyr.test.key"},
    {"KeyBlockDamaged",
     [](const fs::path& dir) {
       writeUser(dir, MakePair("", -1h, 1h).cert_pem, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
     },
     "tls: bad private key in <dir>/kyr.test.key: unsupported"},
    {"KeyOfAnotherCertificate",
     [](const fs::path& dir) { writeUser(dir, MakePair("", -1h, 1h).cert_pem, MakePair("", -1h, 1h).key_pem); },
     "tls: private key does not match public key"},
    {"CertificateFileUnreadable",
     [](const fs::path& dir) {
       // A regular file that opens but fails every read, even for root.
       writeUser(dir, "", MakePair("", -1h, 1h).key_pem);
       fs::remove(dir / "kyr.test.crt");
       fs::create_symlink("/proc/self/mem", dir / "kyr.test.crt");
     },
     "read <dir>/kyr.test.crt: input/output error"},
    {"KeyTooWeakForTls",
     [](const fs::path& dir) {
       auto weak = MakePair("", -1h, 1h, 1024);
       writeUser(dir, weak.cert_pem, weak.key_pem);
     },
     "tls: cannot use certificate: ee key too small"},
    {"DirectoryUnderAFile",
     [](const fs::path& dir) { writeText(dir.parent_path(), ""); },
     "mkdir <dir>: not a directory"},
    {"GeneratedCertificatePathIsADirectory",
     [](const fs::path& dir) { fs::create_directories(dir / "kyr.test_generated.crt"); },
     "write <dir>/kyr.test_generated.crt: is a directory"},
};

class FailureTest : public SslCertsTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, FailsWithClearText) {
  const auto& c = GetParam();
  fs::path target = std::string(c.name) == "DirectoryUnderAFile" ? tmp_.Path() / "file" / "cert" : dir();
  c.arrange(target);
  auto config = GetSslTLSConfig(target.string(), kName);
  ASSERT_FALSE(config);
  std::string expected = c.error;
  if (auto at = expected.find("<dir>"); at != std::string::npos) expected.replace(at, 5, target.string());
  EXPECT_EQ(config.error().Text(), expected);
}

INSTANTIATE_TEST_SUITE_P(Failures, FailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SslCertsTest, EmptyNameMeansTheBaseDomain) {
  ::setenv("KELOWAY_BASE_DOMAIN", "base.kyr.test", 1);
  auto config = GetSslTLSConfig(dir().string(), "");
  ::unsetenv("KELOWAY_BASE_DOMAIN");
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_TRUE(fs::exists(dir() / "base.kyr.test_generated.crt"));
  EXPECT_TRUE(fs::exists(dir() / "base.kyr.test_generated.key"));
}

TEST_F(SslCertsTest, PluginsStartingTogetherShareOnePair) {
  constexpr int kPlugins = 4;
  std::vector<std::string> served(kPlugins);
  std::vector<std::thread> starts;
  for (int i = 0; i < kPlugins; ++i) {
    starts.emplace_back([&, i] {
      auto config = GetSslTLSConfig(dir().string(), kName);
      served[i] = config ? servedSerial(*config) : config.error().Text();
    });
  }
  for (auto& t : starts) t.join();
  for (const auto& s : served) EXPECT_EQ(s, served[0]);
  EXPECT_EQ(fileSerial(file("_generated.crt")), served[0]);
  EXPECT_TRUE(LoadCertifiedKey(file("_generated.crt"), file("_generated.key")));
  for (const auto& entry : fs::directory_iterator(dir())) {
    EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << "left behind: " << entry.path();
  }
}

TEST_F(SslCertsTest, HandshakeOffersNoApplicationProtocol) {
  writeUserPair(dir());
  auto config = GetSslTLSConfig(dir().string(), kName);
  ASSERT_TRUE(config) << config.error().Text();
  test::AgentListener listener;
  listener.Use(*config);
  auto seen = test::Probe(listener.Port(), {.server_name = "anything.kyr.test", .protocols = {"h2", "http/1.1"}});
  ASSERT_TRUE(seen.ok) << seen.error;
  EXPECT_EQ(seen.protocol, "");
  EXPECT_EQ(seen.line, "") << "the server saw no protocol either";
  EXPECT_EQ(seen.serial, fileSerial(file(".crt")));
}

}  // namespace
}  // namespace kyr::endpoint::certs
