/*
 * Checks the canonical form of header names and the encoding and parsing of URL query strings.
 */
#include "common/http_text.h"

#include <gtest/gtest.h>

namespace kyr::common {
namespace {

TEST(HttpTextTest, CanonicalHeaderKey) {
  // Names with a character not allowed in a header, such as a space or colon, come back unchanged.
  // In "1a-b" the digit takes the place of the capital, so the "a" stays small.
  const std::pair<const char*, const char*> cases[] = {
      {"agent-auth", "Agent-Auth"},       {"CONTENT-TYPE", "Content-Type"}, {"x-forwarded-for", "X-Forwarded-For"},
      {"accept", "Accept"},               {"-x-", "-X-"},                  {"1a-b", "1a-B"},
      {"bad header", "bad header"},       {"colon:x", "colon:x"},          {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CanonicalHeaderKey(in), out) << in;
}

TEST(HttpTextTest, EncodeQuerySortsKeysAndEscapesValues) {
  // Keys are sorted, but the values of one key keep their order.
  QueryValues values{{"zone", {"in-blr"}}, {"b", {"x y", "1&2"}}, {"a~", {"é/?"}}};
  EXPECT_EQ(EncodeQuery(values), "a~=%C3%A9%2F%3F&b=x+y&b=1%262&zone=in-blr");
  EXPECT_EQ(EncodeQuery({}), "");
}

TEST(HttpTextTest, ParseQueryUndoesEncoding) {
  // The empty piece between the two ampersands is skipped, and a key without an equals sign gets
  // an empty value.
  auto values = ParseQuery("b=x+y&a=%C3%A9&&b=2&flag");
  ASSERT_TRUE(values);
  EXPECT_EQ((*values)["a"], std::vector<std::string>{"é"});
  EXPECT_EQ((*values)["b"], (std::vector<std::string>{"x y", "2"}));
  EXPECT_EQ((*values)["flag"], std::vector<std::string>{""});
  for (const char* bad : {"a=%zz", "a=%4", "%"}) EXPECT_FALSE(ParseQuery(bad)) << bad;
}

}  // namespace
}  // namespace kyr::common
