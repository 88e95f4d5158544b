/*
 * Checks how header rules rewrite a request before it is passed on, and the helpers that classify
 * rule values and remove headers and query keys. MakeRequest builds a request from plain pairs,
 * the code under test changes it in place, and Dump turns the remaining fields into one string to
 * compare. The rules are covered by a table, the helpers by direct calls.
 */
#include "endpoint/middleware/header_rules.h"

#include <gtest/gtest.h>

namespace kyr::endpoint::middleware {
namespace {

namespace bhttp = boost::beast::http;

using Headers = std::vector<std::pair<std::string, std::string>>;

// insert() keeps repeated names and their spelling, so a case can start with X-App and x-app side
// by side.
Request MakeRequest(const Headers& headers, std::string target = "/") {
  Request req;
  req.head.method(bhttp::verb::get);
  req.head.target(target);
  for (const auto& [name, value] : headers) req.head.insert(name, value);
  return req;
}

// Names are printed as stored and in field order, so a comparison catches wrong spelling, a
// leftover duplicate or a changed order, not just a wrong value.
std::string Dump(const Request& req) {
  std::string out;
  for (const auto& f : req.head) out += std::string(f.name_string()) + "=" + std::string(f.value()) + "|";
  return out;
}

struct RuleCase {
  const char* name;
  Headers before;
  HeaderRules rules;
  std::string after;
};

class UpdateHeadersTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(UpdateHeadersTest, AppliesTheRules) {
  auto req = MakeRequest(GetParam().before);
  UpdateHeaders(req, GetParam().rules);
  EXPECT_EQ(Dump(req), GetParam().after);
}

// In CookieValueCannotBreakTheHeader the semicolon is dropped, as it would start another cookie,
// and the rest is quoted for its blank and comma: x;y=1, 2 becomes "xy=1, 2". The host takes even
// _DELETE_ as literal text.
INSTANTIATE_TEST_SUITE_P(
    Rules, UpdateHeadersTest,
    ::testing::Values(
        // Outer blanks are not part of a field value on the wire (HTTP strips them), so the
        // stored value holds the inner text only.
        RuleCase{"LiteralReplacesAllValues", {{"X-App", "a"}, {"x-app", "b"}}, {{"x-app", "  v 1 "}}, "X-App=v 1|"},
        RuleCase{"DeleteWordInAnyCase", {{"Authorization", "t"}, {"A", "1"}}, {{"authorization", " _delete_ "}}, "A=1|"},
        RuleCase{"EmptyWord", {{"X-Team", "red"}}, {{"X-Team", "_Empty_"}}, "X-Team=|"},
        RuleCase{"CookieAddWithoutCookies", {}, {{"Session", "_COOKIE_ADD_ 42"}}, "Cookie=Session=42|"},
        RuleCase{"CookieAddAfterCookies", {{"Cookie", "a=1"}}, {{"Session", "_cookie_add_42"}}, "Cookie=a=1; Session=42|"},
        RuleCase{"CookieValueCannotBreakTheHeader", {}, {{"S", "_COOKIE_ADD_x;y=1, 2"}}, "Cookie=S=\"xy=1, 2\"|"},
        RuleCase{"CookieDeleteAndEmptyChangeNothing", {{"Cookie", "a=1"}}, {{"a", "_COOKIE_DELETE_"}, {"b", "_COOKIE_EMPTY_x"}}, "Cookie=a=1|"},
        RuleCase{"ProtectedHeadersAreSkipped", {{"X-Forwarded-For", "1.1.1.1"}}, {{"x-forwarded-for", "_DELETE_"}, {"X-Real-IP", "6.6.6.6"}}, "X-Forwarded-For=1.1.1.1|"},
        RuleCase{"HostIsSetAsWrittenNeverAsAction", {{"Host", "public.example"}}, {{"host", "_DELETE_"}}, "Host=_DELETE_|"},
        RuleCase{"NewHeaderGetsCanonicalName", {}, {{"x-custom-thing", "v"}}, "X-Custom-Thing=v|"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeaderActionTest, ClassifiesValues) {
  using P = std::pair<std::string, std::string>;
  // The first part is the action word in upper case, whatever the input's case; the second is its
  // argument.
  EXPECT_EQ(getHeaderAction("  _empty_ "), P("_EMPTY_", ""));
  EXPECT_EQ(getHeaderAction("_DELETE_"), P("_DELETE_", ""));
  EXPECT_EQ(getHeaderAction("_DELETE_x"), P("", ""));  // the plain words must match whole
  // Only the word is matched without regard to case. The argument loses its outer blanks but keeps
  // its capitals.
  EXPECT_EQ(getHeaderAction(" _Cookie_Add_ Abc "), P("_COOKIE_ADD_", "Abc"));
  EXPECT_EQ(getHeaderAction("_COOKIE_DELETE_x"), P("_COOKIE_DELETE_", "x"));
  EXPECT_EQ(getHeaderAction("_COOKIE_EMPTY_"), P("_COOKIE_EMPTY_", ""));
  EXPECT_EQ(getHeaderAction("plain"), P("", ""));
}

TEST(HeaderHelpersTest, MatchNamesAndQueryKeysWithoutCase) {
  auto req = MakeRequest({{"x-token", "a"}, {"X-TOKEN", "b"}, {"Other", "c"}}, "/p/a?b=2&Token=x&a=1&TOKEN=y");
  EXPECT_EQ(GetHeaderValues("X-Token", req), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(GetHeaderValues("missing", req).empty());
  DelHeader("x-Token", req);
  EXPECT_EQ(Dump(req), "Other=c|");

  DelQuery("token", req);
  // Token and TOKEN both go. The remaining b=2 and a=1 come back sorted by key.
  EXPECT_EQ(req.Target(), "/p/a?a=1&b=2");
  auto plain = MakeRequest({}, "/x?z=1&y=a+b");
  DelQuery("nothing", plain);  // re-encoded with sorted keys even when nothing goes
  EXPECT_EQ(plain.Target(), "/x?y=a+b&z=1");
  auto only = MakeRequest({}, "/x?k=1");
  DelQuery("K", only);
  // When the last key goes, the question mark goes with it.
  EXPECT_EQ(only.Target(), "/x");
}

}  // namespace
}  // namespace kyr::endpoint::middleware
