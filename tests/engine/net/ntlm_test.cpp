#include "engine/net/ntlm.h"

#include <gtest/gtest.h>

#include "engine/net/md4.h"

namespace kyr::engine::net {
namespace {

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}
template <std::size_t N>
std::string Hex(const std::array<std::uint8_t, N>& a) {
  return Hex(std::string_view(reinterpret_cast<const char*>(a.data()), N));
}
std::string Utf16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += {c, '\0'};
  return out;
}
std::uint32_t U32(std::string_view d, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(d[at + i]);
  return v;
}
// The bytes a security-buffer field at `at` points to.
std::string_view FieldOf(std::string_view msg, std::size_t at) {
  std::uint32_t len = U32(msg, at) & 0xffff;
  return msg.substr(U32(msg, at + 4), len);
}

TEST(Md4, Rfc1320Vectors) {
  const std::pair<std::string, std::string> kVectors[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& [input, digest] : kVectors) EXPECT_EQ(Hex(Md4(input)), digest) << '"' << input << '"';
}

// The published NTLMv2 example: user "User", domain "Domain", password "Password", server
// challenge 0123456789abcdef, client challenge aa..aa, time 0, target info naming "Domain"
// and "Server".
class NtlmV2Vectors : public ::testing::Test {
 protected:
  ntlm::Bytes8 server_challenge_{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  ntlm::Bytes8 client_challenge_{0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
  std::string target_info_ = std::string("\x02\x00\x0c\x00", 4) + Utf16("Domain") + std::string("\x01\x00\x0c\x00", 4) +
                             Utf16("Server") + std::string(4, '\0');
};

TEST_F(NtlmV2Vectors, KeyAndResponsesMatchPublishedValues) {
  ntlm::Bytes16 key = ntlm::NtowfV2("Password", "User", "Domain");
  EXPECT_EQ(Hex(key), "0c868a403bfd7a93a3001ef22ef02e3f");
  EXPECT_EQ(Hex(ntlm::LmV2Response(key, server_challenge_, client_challenge_)),
            "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
  std::string nt = ntlm::NtV2Response(key, server_challenge_, client_challenge_, 0, target_info_);
  EXPECT_EQ(Hex(nt.substr(0, 16)), "68cd0ab851e51c96aabc927bebef6a1c");
  EXPECT_EQ(nt.substr(16, 8), std::string("\x01\x01\0\0\0\0\0\0", 8));
  EXPECT_EQ(nt.substr(nt.size() - 4 - target_info_.size(), target_info_.size()), target_info_);
}

TEST_F(NtlmV2Vectors, AuthenticateMessageCarriesResponsesAndNames) {
  // A Unicode challenge from "Domain"; the timestamp pair (id 7) makes the server's time the
  // response time and the LM response zeros.
  std::string timestamp_pair = std::string("\x07\x00\x08\x00", 4) + std::string("\x10\x20\x30\x40\x50\x60\x70\x01", 8);
  struct Case {
    std::string name;
    std::string target_info;
    std::string domain;
    bool server_time;
  };
  const Case kCases[] = {
      {"no timestamp, own domain", target_info_, "Domain", false},
      {"server timestamp, server's domain", timestamp_pair + target_info_, "", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ntlm::Challenge challenge{0x00000001 | 0x00800000, server_challenge_, Utf16("Domain"), c.target_info};
    std::string msg = ntlm::AuthenticateMessage(challenge, {c.domain, "User", "Password", ""}, client_challenge_, 0);
    ASSERT_EQ(msg.substr(0, 12), std::string("NTLMSSP\0\x03\0\0\0", 12));
    ntlm::Bytes16 key = ntlm::NtowfV2("Password", "User", "Domain");
    std::uint64_t time = c.server_time ? 0x0170605040302010ull : 0;
    EXPECT_EQ(FieldOf(msg, 20), ntlm::NtV2Response(key, server_challenge_, client_challenge_, time, c.target_info));
    EXPECT_EQ(FieldOf(msg, 12), c.server_time ? std::string(24, '\0')
                                              : ntlm::LmV2Response(key, server_challenge_, client_challenge_));
    EXPECT_EQ(FieldOf(msg, 28), Utf16("Domain"));
    EXPECT_EQ(FieldOf(msg, 36), Utf16("User"));
  }
}

TEST(Ntlm, NegotiateMessageNamesTheDomainOnlyWhenGiven) {
  constexpr std::uint32_t kDomainSupplied = 0x00001000;
  std::string with = ntlm::NegotiateMessage("CORP");
  ASSERT_EQ(with.substr(0, 12), std::string("NTLMSSP\0\x01\0\0\0", 12));
  EXPECT_TRUE(U32(with, 12) & kDomainSupplied);
  EXPECT_EQ(FieldOf(with, 16), "CORP");
  EXPECT_EQ(FieldOf(with, 24), "");

  std::string without = ntlm::NegotiateMessage("");
  EXPECT_FALSE(U32(without, 12) & kDomainSupplied);
  EXPECT_EQ(FieldOf(without, 16), "");
}

TEST(Ntlm, ParsesChallengeAndRejectsMalformedOnes) {
  std::string good("NTLMSSP\0\x02\0\0\0", 12);
  good += std::string("\x04\x00\x04\x00\x38\x00\x00\x00", 8);  // target name: 4 bytes at 56
  good += std::string("\x01\x02\x81\x00", 4);                  // flags
  good += "ABCDEFGH";                                           // server challenge
  good += std::string(8, '\0');                                 // reserved
  good += std::string("\x04\x00\x04\x00\x3c\x00\x00\x00", 8);  // target info: 4 bytes at 60
  good += std::string(8, '\0');                                 // version
  good += std::string("N\0A\0", 4) + std::string("\0\0\0\0", 4);
  auto parsed = ntlm::ParseChallenge(good);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->flags, 0x00810201u);
  EXPECT_EQ(std::string(parsed->server_challenge.begin(), parsed->server_challenge.end()), "ABCDEFGH");
  EXPECT_EQ(parsed->target_name, std::string("N\0A\0", 4));
  EXPECT_EQ(parsed->target_info, std::string(4, '\0'));

  std::string bad_signature = good;
  bad_signature[0] = 'X';
  std::string wrong_type = good;
  wrong_type[8] = 3;
  // A target name that points outside the message is dropped; it only names a default domain.
  std::string name_out_of_range = good;
  name_out_of_range[16] = '\x7f';
  auto without_name = ntlm::ParseChallenge(name_out_of_range);
  ASSERT_TRUE(without_name) << without_name.error().Text();
  EXPECT_EQ(without_name->target_name, "");
  // Without the target-info flag the field is not read at all.
  std::string no_info_flag = good;
  no_info_flag[22] = 0;
  no_info_flag[40] = '\x40';
  auto without_info = ntlm::ParseChallenge(no_info_flag);
  ASSERT_TRUE(without_info) << without_info.error().Text();
  EXPECT_EQ(without_info->target_info, "");

  std::string info_out_of_range = good;
  info_out_of_range[40] = '\x40';
  for (const std::string& bad : {good.substr(0, 20), bad_signature, wrong_type, info_out_of_range}) {
    EXPECT_FALSE(ntlm::ParseChallenge(bad)) << Hex(bad);
  }
}

}  // namespace
}  // namespace kyr::engine::net
