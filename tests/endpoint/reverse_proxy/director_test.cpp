#include "endpoint/reverse_proxy/director.h"

#include <gtest/gtest.h>

#include <optional>

namespace kyr::endpoint::reverse_proxy {
namespace {

TEST(Director, JoinsTargetAndRequestUrls) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  };
  for (const Case& c : {Case{"", "/app/x", "/app/x"}, Case{"/base", "/app/x", "/base/app/x"},
                        Case{"/base/", "/app/x", "/base/app/x"}, Case{"/base", "app", "/base/app"},
                        Case{"/base/", "", "/base/"}, Case{"/", "/", "/"}}) {
    EXPECT_EQ(JoinUrlPath(c.base, c.path), c.want) << c.base << " + " << c.path;
  }
  EXPECT_EQ(JoinQuery("", "a=1"), "a=1");
  EXPECT_EQ(JoinQuery("k=v", ""), "k=v");
  EXPECT_EQ(JoinQuery("k=v", "a=1"), "k=v&a=1");
}

TEST(Director, RewritesThePublicRequestForTheLanService) {
  http::Request req;
  req.head.method(http::bhttp::verb::get);
  req.head.target("/app/x?a=1");
  req.head.set("Host", "pub.example.com");
  req.head.set("Connection", "Upgrade, X-Hop");
  req.head.set("Upgrade", "websocket");
  req.head.set("X-Hop", "1");
  req.head.set("Keep-Alive", "timeout=5");
  req.head.set("Proxy-Authorization", "Basic eA==");
  req.head.set("Te", "trailers");
  req.head.set("X-Forwarded-For", "10.9.9.9");
  req.head.set("x-forwarded-host", "evil");
  req.head.set("X-Real-Ip", "198.51.100.9");

  std::vector<std::string> order;
  auto apply = [&](http::Request& out, const HeaderRules& rules) {
    for (const auto& [k, v] : rules) {
      out.head.set(k, v);
      order.push_back(k + "=" + v);
    }
  };
  auto target = ParseLanTarget("http://192.168.1.5:8080/base?k=v");
  ASSERT_TRUE(target.has_value());
  DirectRequest(req, *target, apply, {{"X-Rule", "global"}, {"X-Forwarded-Proto", "https"}},
                {{"X-Rule", "endpoint"}});

  const auto& h = req.head;
  EXPECT_EQ(h.target(), "/base/app/x?k=v&a=1");
  EXPECT_EQ(h["Host"], "pub.example.com");  // the LAN service sees the public name
  EXPECT_EQ(h["X-Rule"], "endpoint");        // the endpoint's rules come after the global ones
  EXPECT_EQ(order.front(), "X-Forwarded-Proto=https");
  // Hop-by-hop fields go; the protocol switch is kept in its plain form.
  EXPECT_EQ(h["Connection"], "Upgrade");
  EXPECT_EQ(h["Upgrade"], "websocket");
  for (const char* gone : {"X-Hop", "Keep-Alive", "Proxy-Authorization", "Te", "X-Forwarded-Host", "X-Forwarded-Proto"})
    EXPECT_EQ(h.find(gone), h.end()) << gone;
  EXPECT_EQ(h["X-Forwarded-For"], "198.51.100.9");
  EXPECT_EQ(h.count("X-Forwarded-For"), 1u);
}

TEST(Director, ForwardedForIsEmptyWithoutRealIpAndHostFallsBackToTarget) {
  http::Request req;
  req.head.target("/");
  req.head.set("X-Forwarded-For", "1.2.3.4");
  DirectRequest(req, *ParseLanTarget("https://lan.example:8443"), nullptr, {}, {});
  ASSERT_NE(req.head.find("X-Forwarded-For"), req.head.end());
  EXPECT_EQ(req.head["X-Forwarded-For"], "");
  EXPECT_EQ(req.head["Host"], "lan.example:8443");
}

TEST(Director, PlainProxyAppendsTheClientAddressAndKeepsOtherForwardingFields) {
  struct Case {
    std::string remote;
    std::optional<std::string> prior;
    std::string want;
  };
  for (const auto& c : {Case{"127.0.0.1:5000", std::nullopt, "127.0.0.1"},
                        Case{"[::1]:5000", "1.2.3.4", "1.2.3.4, ::1"}}) {
    http::Request req;
    req.head.target("/");
    req.remote_addr.address = c.remote;
    req.head.set("X-Forwarded-Proto", "https");
    if (c.prior) req.head.set("X-Forwarded-For", *c.prior);
    DirectRequest(req, *ParseLanTarget("http://sso.example"), nullptr, {}, {}, Forwarding::kAppendClient);
    EXPECT_EQ(req.head["X-Forwarded-For"], c.want) << c.remote;
    EXPECT_EQ(req.head["X-Forwarded-Proto"], "https");
  }
}

TEST(LanTarget, RejectsWhatCannotBeProxied) {
  EXPECT_FALSE(ParseLanTarget("ftp://x/").has_value());
  EXPECT_FALSE(ParseLanTarget("http:///nohost").has_value());
  EXPECT_FALSE(ParseLanTarget("not a url").has_value());
  auto t = ParseLanTarget("HTTPS://[::1]/p");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->host, "::1");
  EXPECT_EQ(t->port, "443");
  EXPECT_TRUE(t->tls());
}

}  // namespace
}  // namespace kyr::endpoint::reverse_proxy
