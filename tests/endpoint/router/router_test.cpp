// Matching of the router itself: hosts without ports, plain prefixes, clean-path redirects,
// decoding, and the order of routes that share a host.
#include "endpoint/router/router.h"

#include "router_fixture.h"

namespace kyr::endpoint::router {
namespace {

// Answers "<label> <target as received>".
http::HandlerPtr Label(std::string label) {
  // The echo shows two things at once: which route won, and that the target reached the handler
  // unchanged, prefix and escapes included.
  return http::HandlerFunc([label](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    co_await http::WriteResponse(w, label + " " + std::string(req.Target()));
  });
}

// The last field is read by status: for 301 it is the wanted Location header, otherwise the wanted
// body.
struct MatchCase {
  std::string name;
  std::string host;
  std::string target;
  unsigned status;
  std::string body_or_location;
};

class RouterMatchTest : public RouterFixture, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(RouterMatchTest, Routes) {
  RouteTable table;
  // The last argument is the rank, and higher ranks are tried first. Here it equals the length of
  // the prefix: 1 for "/", 4 for "/api" and 7 for "/my app".
  table.Add("app.example.com", "/", Label("root"), "a", 1);
  table.Add("app.example.com", "/api", Label("api"), "b", 4);
  // The prefix is registered in decoded form, so a request for "/my%20app/x" has to be decoded
  // before it is compared.
  table.Add("app.example.com", "/my app", Label("spaced"), "c", 7);
  // An IPv6 host is stored with its brackets. For "[::1]:8080" only the part after the bracket is
  // the port.
  table.Add("[::1]", "/", Label("v6"), "d", 1);
  auto router = std::make_shared<Router>(std::move(table));

  const auto& c = GetParam();
  auto r = Send(router, "GET " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
  EXPECT_EQ(r.status, c.status);
  if (c.status == 301) {
    EXPECT_EQ(r.Field("Location"), c.body_or_location);
  } else {
    EXPECT_EQ(r.body, c.body_or_location);
  }
}

// The path is decoded, then cleaned, then matched. "/a%2F%2Fb" decodes to "/a//b", cleans to
// "/a/b" and, because it changed, is answered with a redirect. The new location is escaped again,
// so a space returns as "%20", and the query is carried over untouched. ".." cannot climb above
// the root, and a trailing slash counts as clean. Prefixes are plain strings, so "/api" also takes
// "/apiary". A bad or cut-off escape gives 400.
INSTANTIATE_TEST_SUITE_P(
    Cases, RouterMatchTest,
    ::testing::ValuesIn(std::vector<MatchCase>{
        {"RootPrefix", "app.example.com", "/x?q=1", 200, "root /x?q=1"},
        {"PortIsIgnored", "app.example.com:8443", "/api/x", 200, "api /api/x"},
        {"PrefixStaysInPath", "app.example.com", "/api/v1/items", 200, "api /api/v1/items"},
        {"PlainStringPrefix", "app.example.com", "/apiary", 200, "api /apiary"},
        {"DecodedPathMatches", "app.example.com", "/my%20app/x", 200, "spaced /my%20app/x"},
        {"BracketedIpv6Host", "[::1]:8080", "/x", 200, "v6 /x"},
        {"AbsoluteFormTarget", "app.example.com", "http://app.example.com/api/x", 200,
         "api http://app.example.com/api/x"},
        {"UnknownHost", "other.example.com", "/x", 404, "404 page not found\n"},
        {"HostIsComparedExactly", "www.app.example.com", "/x", 404, "404 page not found\n"},
        {"DoubleSlash", "app.example.com", "//api//x", 301, "/api/x"},
        {"DotSegmentKeepsQuery", "app.example.com", "/a/./b?q=1&r", 301, "/a/b?q=1&r"},
        {"DotDotSegment", "app.example.com", "/a/../api/x", 301, "/api/x"},
        {"TrailingDotDot", "app.example.com", "/a/b/..", 301, "/a"},
        {"DotDotAboveRoot", "app.example.com", "/../../etc/passwd", 301, "/etc/passwd"},
        {"EncodedSlashes", "app.example.com", "/a%2F%2Fb", 301, "/a/b"},
        {"RedirectIsEscaped", "app.example.com", "/my%20app//x", 301, "/my%20app/x"},
        {"TrailingSlashIsClean", "app.example.com", "/api/", 200, "api /api/"},
        {"BrokenEscape", "app.example.com", "/a%zz", 400, "400 Bad Request\n"},
        {"TruncatedEscape", "app.example.com", "/a%2", 400, "400 Bad Request\n"},
    }),
    [](const auto& info) { return info.param.name; });

// Rank 10 comes first: both routes belong to alpha, so insertion order puts "/pub" ahead of
// "/app/admin". At rank 4 the name decides, and alpha precedes beta although it was added later.
// Zeta, with rank 1, is last.
TEST(RouteTableTest, TriesLongerPrefixesFirstThenEndpointNamesThenInsertionOrder) {
  RouteTable table;
  table.Add("h", "/", Label("zeta"), "zeta", 1);
  table.Add("h", "/api", Label("beta"), "beta", 4);
  table.Add("h", "/pub", Label("alpha-bypass"), "alpha", 10);  // ranked with its own route
  table.Add("h", "/api", Label("alpha"), "alpha", 4);
  table.Add("h", "/app/admin", Label("alpha-main"), "alpha", 10);
  std::vector<std::string> order;
  for (const auto& route : *table.RoutesOf("h")) order.push_back(route.endpoint + route.prefix);
  EXPECT_EQ(order, (std::vector<std::string>{"alpha/pub", "alpha/app/admin", "alpha/api", "beta/api", "zeta/"}));
  // The two "/api" routes on the same host are both kept; neither replaces the other.
  EXPECT_EQ(table.Size(), 5u);
  // An unknown host gives null from both lookups, so callers must check before they dereference.
  EXPECT_EQ(table.RoutesOf("other"), nullptr);
  EXPECT_EQ(table.Match("other", "/"), nullptr);
}

}  // namespace
}  // namespace kyr::endpoint::router
