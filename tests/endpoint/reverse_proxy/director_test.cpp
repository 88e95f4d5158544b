/*
 * Checks how a public request becomes the head sent to a LAN service. Most cases build a request,
 * pass it with a parsed target through Direct, and inspect the result both as parsed fields and as
 * raw text. They cover URL joining, header rules, hop-by-hop fields, the two ways of forwarding
 * the client address, and body framing. The remaining cases call the URL helpers and the target
 * parser directly.
 */
#include "endpoint/reverse_proxy/director.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <gtest/gtest.h>

#include <optional>

namespace kyr::endpoint::reverse_proxy {
namespace {

namespace bhttp = http::bhttp;

// The head DirectRequest writes, parsed back.
struct LanHead {
  bhttp::request_header<> head;
  std::string upgrade;
  // The raw text is kept beside the parsed head because looking up a field by name gives its first
  // value, which would hide a field written twice.
  std::string wire;
};

// Runs DirectRequest and parses what it wrote, so a malformed head fails in whichever case
// produced it. The defaults stand for an endpoint without header rules that takes the client
// address from X-Real-Ip.
LanHead Direct(const http::Request& req, const LanTarget& target, const HeaderRulesApplier& apply = nullptr,
               const HeaderRules& global_rules = {}, const HeaderRules& endpoint_rules = {},
               Forwarding forwarding = Forwarding::kFromRealIp) {
  LanHead out;
  out.upgrade = DirectRequest(out.wire, req, target, apply, global_rules, endpoint_rules, forwarding);
  bhttp::request_parser<bhttp::empty_body> parser;
  // Parsing stops at the end of the head, so one that announces Content-Length: 5 or chunked
  // coding is accepted although no body follows.
  parser.eager(false);
  boost::beast::error_code ec;
  // The whole head goes in at once; if its closing blank line were missing, the parser would
  // report that it needs more.
  parser.put(boost::asio::buffer(out.wire), ec);
  EXPECT_FALSE(ec) << ec.message() << "\n" << out.wire;
  EXPECT_TRUE(parser.is_header_done()) << out.wire;
  out.head = parser.release().base();
  return out;
}

TEST(Director, JoinsTargetAndRequestUrls) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  };
  // Exactly one slash must stand at the joint: "/base/" and "/app/x" lose one, "/base" and "app"
  // gain one. An empty path leaves the base as it is.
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
  // Naming X-Hop here makes that field hop-by-hop as well, so it must go along with the standard
  // ones such as Keep-Alive.
  req.head.set("Connection", "Upgrade, X-Hop");
  req.head.set("Upgrade", "websocket");
  req.head.set("X-Hop", "1");
  req.head.set("Keep-Alive", "timeout=5");
  req.head.set("Proxy-Authorization", "Basic eA==");
  req.head.set("Te", "trailers");
  req.head.set("X-Forwarded-For", "10.9.9.9");
  // Written in lower case to show that field names are matched without regard to case when
  // forwarding fields are removed.
  req.head.set("x-forwarded-host", "evil");
  req.head.set("X-Real-Ip", "198.51.100.9");

  std::vector<std::string> order;
  // Uses set, so a later rule replaces an earlier value, and records the sequence in which the
  // rules arrive.
  auto apply = [&](http::Request& out, const HeaderRules& rules) {
    for (const auto& [k, v] : rules) {
      out.head.set(k, v);
      order.push_back(k + "=" + v);
    }
  };
  auto target = ParseLanTarget("http://192.168.1.5:8080/base?k=v");
  ASSERT_TRUE(target.has_value());
  auto lan = Direct(req, *target, apply, {{"X-Rule", "global"}, {"X-Forwarded-Proto", "https"}},
                    {{"X-Rule", "endpoint"}});

  const auto& h = lan.head;
  // The paths /base and /app/x are joined, then the queries, with the target's k=v ahead of the
  // client's a=1.
  EXPECT_EQ(h.target(), "/base/app/x?k=v&a=1");
  EXPECT_EQ(h["Host"], "pub.example.com");  // the LAN service sees the public name
  EXPECT_EQ(h["X-Rule"], "endpoint");        // the endpoint's rules come after the global ones
  // The rule listed second is expected first, so the rules are walked by key and not in the order
  // written.
  EXPECT_EQ(order.front(), "X-Forwarded-Proto=https");
  // Hop-by-hop fields go; the protocol switch is kept in its plain form.
  EXPECT_EQ(h["Connection"], "Upgrade");
  EXPECT_EQ(h["Upgrade"], "websocket");
  EXPECT_EQ(lan.upgrade, "websocket");
  // X-Forwarded-Proto was set by a global rule and still has to be missing, which means forwarding
  // fields are removed after the rules have run.
  for (const char* gone : {"X-Hop", "Keep-Alive", "Proxy-Authorization", "Te", "X-Forwarded-Host", "X-Forwarded-Proto"})
    EXPECT_EQ(h.find(gone), h.end()) << gone;
  EXPECT_EQ(h["X-Forwarded-For"], "198.51.100.9");
  EXPECT_EQ(h.count("X-Forwarded-For"), 1u);
  // The public request itself is left as it came.
  EXPECT_EQ(req.head.target(), "/app/x?a=1");
  EXPECT_EQ(req.head["X-Hop"], "1");
}

TEST(Director, ForwardedForIsEmptyWithoutRealIpAndHostFallsBackToTarget) {
  http::Request req;
  req.head.method(bhttp::verb::get);
  req.head.target("/");
  req.head.set("X-Forwarded-For", "1.2.3.4");
  auto lan = Direct(req, *ParseLanTarget("https://lan.example:8443"));
  // Asks for the field itself first, because looking up an absent field by name also gives an
  // empty value.
  ASSERT_NE(lan.head.find("X-Forwarded-For"), lan.head.end());
  EXPECT_EQ(lan.head["X-Forwarded-For"], "");
  EXPECT_EQ(lan.head["Host"], "lan.example:8443");
  EXPECT_EQ(lan.upgrade, "");
}

TEST(Director, PlainProxyAppendsTheClientAddressAndKeepsOtherForwardingFields) {
  struct Case {
    std::string remote;
    std::optional<std::string> prior;
    std::string want;
  };
  // The port and the IPv6 brackets are stripped from the remote address: [::1]:5000 adds ::1 after
  // the earlier 1.2.3.4.
  for (const auto& c : {Case{"127.0.0.1:5000", std::nullopt, "127.0.0.1"},
                        Case{"[::1]:5000", "1.2.3.4", "1.2.3.4, ::1"}}) {
    http::Request req;
    req.head.method(bhttp::verb::get);
    req.head.target("/");
    req.remote_addr.address = c.remote;
    req.head.set("X-Forwarded-Proto", "https");
    if (c.prior) req.head.set("X-Forwarded-For", *c.prior);
    auto lan = Direct(req, *ParseLanTarget("http://sso.example"), nullptr, {}, {}, Forwarding::kAppendClient);
    EXPECT_EQ(lan.head["X-Forwarded-For"], c.want) << c.remote;
    EXPECT_EQ(lan.head["X-Forwarded-Proto"], "https");
  }
}

std::size_t Occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Director, WritesTheBodyFramingOnceAndDropsWhatTheLocalServerAnswered) {
  struct Case {
    const char* name;
    bhttp::verb method;
    std::optional<std::uint64_t> length;
    bool chunked;
    const char* want_length;  // "" for none
    bool want_chunked;
  };
  // A length of zero is written for POST but left out for GET, and a chunked body has no length at
  // all.
  for (const auto& c : {Case{"post", bhttp::verb::post, 5, false, "5", false},
                        Case{"empty post", bhttp::verb::post, 0, false, "0", false},
                        Case{"get", bhttp::verb::get, 0, false, "", false},
                        Case{"chunked put", bhttp::verb::put, std::nullopt, true, "", true}}) {
    http::Request req;
    req.head.method(c.method);
    req.head.target("/");
    req.head.set("Host", "pub.example.com");
    // As the client sent them: the server keeps the framing fields in the head.
    if (c.length) req.head.set(bhttp::field::content_length, std::to_string(*c.length));
    if (c.chunked) req.head.set(bhttp::field::transfer_encoding, "chunked");
    // The expectation is dealt with on the public side, so it must not be passed on to the LAN
    // service.
    req.head.set(bhttp::field::expect, "100-continue");
    req.head.set(bhttp::field::user_agent, "");
    req.content_length = c.length;
    req.chunked = c.chunked;
    auto lan = Direct(req, *ParseLanTarget("http://lan:8080"));
    // Tests the first character of want_length, so the text "0" still counts as a field that must
    // be there. Counting in the raw text catches framing written once from the copied head and
    // again by the director.
    EXPECT_EQ(Occurrences(lan.wire, "Content-Length:"), *c.want_length ? 1u : 0u) << c.name << "\n" << lan.wire;
    EXPECT_EQ(lan.head[bhttp::field::content_length], c.want_length) << c.name;
    EXPECT_EQ(Occurrences(lan.wire, "Transfer-Encoding: chunked"), c.want_chunked ? 1u : 0u) << c.name;
    EXPECT_EQ(lan.head.find(bhttp::field::expect), lan.head.end()) << c.name;
    EXPECT_EQ(lan.head.find(bhttp::field::user_agent), lan.head.end()) << c.name;
    EXPECT_EQ(lan.head["Host"], "pub.example.com") << c.name;
  }
}

TEST(LanTarget, RejectsWhatCannotBeProxied) {
  EXPECT_FALSE(ParseLanTarget("ftp://x/").has_value());
  EXPECT_FALSE(ParseLanTarget("http:///nohost").has_value());
  EXPECT_FALSE(ParseLanTarget("not a url").has_value());
  // The scheme is matched in any case, the brackets are dropped from the host, and the missing
  // port becomes 443 for https.
  auto t = ParseLanTarget("HTTPS://[::1]/p");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->host, "::1");
  EXPECT_EQ(t->port, "443");
  EXPECT_TRUE(t->tls());
}

}  // namespace
}  // namespace kyr::endpoint::reverse_proxy
