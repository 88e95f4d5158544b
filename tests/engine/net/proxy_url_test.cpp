#include "engine/net/proxy_url.h"

#include <gtest/gtest.h>

namespace kyr::engine::net {
namespace {

TEST(ParseProxyURL, SplitsTypeAddressAndCredentials) {
  struct Case {
    std::string text, type, address;
    std::optional<ProxyAuth> auth;
  };
  const Case kCases[] = {
      {"", "", "", std::nullopt},
      {"http://alice:s3cret@10.0.0.1:3128", "http", "10.0.0.1:3128", ProxyAuth{"alice", "s3cret"}},
      {"socks5://proxy.example:1080", "socks5", "proxy.example:1080", std::nullopt},
      {"https://proxy.example:443", "https", "proxy.example:443", std::nullopt},
      {"ntlm://CORP%5Calice:p%40ss%3Aword@[::1]:8080", "ntlm", "[::1]:8080", ProxyAuth{"CORP\\alice", "p@ss:word"}},
      {"http://bob@proxy:8080", "http", "proxy:8080", ProxyAuth{"bob", ""}},
  };
  for (const auto& c : kCases) {
    auto got = ParseProxyURL(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(got->type, c.type) << c.text;
    EXPECT_EQ(got->address, c.address) << c.text;
    EXPECT_EQ(got->auth, c.auth) << c.text;
  }
}

TEST(ParseProxyURL, RejectsTextThatIsNoURL) {
  for (const char* text : {"127.0.0.1:3128", "http://proxy host:80", "http://%zz@proxy:80"}) {
    EXPECT_FALSE(ParseProxyURL(text)) << text;
  }
}

}  // namespace
}  // namespace kyr::engine::net
