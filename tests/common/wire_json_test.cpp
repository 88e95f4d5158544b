/*
 * Pins down the exact text DumpWireJson writes and how FindMember looks up members, with fixed
 * expected strings and no shared state.
 */
#include "common/wire_json.h"

#include <gtest/gtest.h>

namespace kyr::common {
namespace {

TEST(WireJson, KeepsOrderAndEscapesHtmlSensitiveCharacters) {
  nlohmann::ordered_json v;
  v["z"] = "<a & b>";
  v["a"] = "line\u2028sep";
  // A plain nlohmann::json object sorts its keys, so the nested value prints a before b although
  // the outer ordered_json keeps z, a, m.
  v["m"] = nlohmann::json{{"b", 1}, {"a", 2}};
  EXPECT_EQ(DumpWireJson(v), R"({"z":"\u003ca \u0026 b\u003e","a":"line\u2028sep","m":{"a":2,"b":1}})");
}

TEST(WireJson, InvalidUtf8BecomesReplacementCharacter) {
  nlohmann::ordered_json v = std::string("a\xff" "b");
  EXPECT_EQ(DumpWireJson(v), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(WireJson, FindMemberPrefersExactThenIgnoresCase) {
  auto v = nlohmann::json::parse(R"({"ProxyName":"x","proxy_name":"y","Token":"t"})");
  EXPECT_EQ(*FindMember(v, "proxy_name"), "y");
  EXPECT_EQ(*FindMember(v, "token"), "t");
  EXPECT_EQ(FindMember(v, "missing"), nullptr);
  EXPECT_EQ(FindMember(nlohmann::json(3), "x"), nullptr);
}

}  // namespace
}  // namespace kyr::common
