/*
 * Feeds generated certificate chains to `VerifyIssuedChain` and compares the outcome with a table.
 * Each row changes one property of a good chain: the name, the key or the validity period. The
 * test builds the pair, parses either its own key or a foreign one, and then expects success or
 * one exact error text.
 */
#include "endpoint/certs/acme_certs.h"

#include <gtest/gtest.h>

#include "endpoint/certs/pem_io.h"
#include "test_pairs.h"

namespace kyr::endpoint::certs {
namespace {

using namespace std::chrono_literals;

struct ChainCase {
  const char* name;
  std::string issued_for;  // the name in the certificate
  // Offsets from the present: -48h to -1h describes a certificate that ran out an hour ago.
  std::chrono::seconds from, to;
  bool other_key;
  std::string error;  // empty when the chain is accepted
};

const ChainCase kChainCases[] = {
    {"Good", "a.kyr.test", -1h, 24h, false, ""},
    {"OtherName", "b.kyr.test", -1h, 24h, false, "acme: certificate is not valid for \"a.kyr.test\""},
    {"OtherKey", "a.kyr.test", -1h, 24h, true, "tls: private key does not match public key"},
    {"Expired", "a.kyr.test", -48h, -1h, false, "acme: certificate for \"a.kyr.test\" is expired or not yet valid"},
    {"NotYetValid", "a.kyr.test", 1h, 48h, false, "acme: certificate for \"a.kyr.test\" is expired or not yet valid"},
};

class IssuedChainTest : public ::testing::TestWithParam<ChainCase> {};

TEST_P(IssuedChainTest, IsCheckedBeforeUse) {
  const auto& c = GetParam();
  auto pair = test::MakePair(c.issued_for, c.from, c.to);
  // The second pair is made just for its key, which parses but does not belong to the certificate.
  auto key = ParsePrivateKey(c.other_key ? test::MakePair("", -1h, 1h).key_pem : pair.key_pem, "key");
  ASSERT_TRUE(key);
  auto verified = VerifyIssuedChain(pair.cert_pem, "a.kyr.test", std::move(*key), std::chrono::system_clock::now());
  if (c.error.empty()) {
    EXPECT_TRUE(verified) << verified.error().Text();
  } else {
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().Text(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Chains, IssuedChainTest, ::testing::ValuesIn(kChainCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kyr::endpoint::certs
