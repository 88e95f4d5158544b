/*
 * Checks how the console's records convert between JSON text and structs, and the small
 * calculations on their values, such as addresses, durations and key lookup. Decoding goes through
 * FromJsonText, which gives a record or an error. Encoding is compared as whole text with
 * ToJsonText where order matters, and through ToJsonValue where single members are of interest. No
 * server is started, and the tests share no state.
 */
#include <gtest/gtest.h>

#include "console/agent.h"
#include "console/plan.h"
#include "console/server.h"
#include "console/version.h"
#include "support/devserver_fixture.h"

namespace kyr::console {
namespace {

using namespace std::chrono_literals;

TEST(RecordsTest, AgentDecodesWithAnyKeyCaseAndIgnoresUnknownKeys) {
  auto agent = FromJsonText<Agent>(R"({
    "ID": "a1", "enabled": true, "Name": "office", "unknown": [1, 2],
    "certConfig": {"provider": "acme", "certDir": "/certs"},
    "createdOn": "2023-04-27T06:15:59Z",
    "endpoints": {"web": {"enabled": true, "type": "http", "isInternal": true,
                          "wan": {"subDomain": "api", "domain": "example.com", "prefixToBypassAuth": ["/health"]},
                          "lan": {"address": "http://10.0.0.5:8080", "headers": {"X-A": "1"}}}},
    "agentApi": {"localAddress": "127.0.0.1:7000", "accessToken": "t"},
    "authProviders": {"basic": {"provider": "basic", "config": {"username": "u", "password": "p"}}}
  })");
  ASSERT_TRUE(agent) << agent.error().Text();
  EXPECT_EQ(agent->ID, "a1");
  EXPECT_EQ(agent->Name, "office");
  EXPECT_TRUE(agent->Enabled);
  EXPECT_EQ(agent->CreatedOn.unix_seconds, 1682576159);
  EXPECT_EQ(GetString(agent->CertConfig, "certDir"), "/certs");
  const Endpoint& web = agent->Endpoints.at("web");
  // The input sets isInternal to true, yet the field stays false: it is not taken from JSON. The
  // encoding test below shows that it is not written either.
  EXPECT_FALSE(web.IsInternal);
  EXPECT_EQ(web.Wan.PrefixToBypassAuth, std::vector<std::string>{"/health"});
  EXPECT_EQ(web.Lan.Headers.at("X-A"), "1");
  ASSERT_TRUE(agent->AgentAPI);
  EXPECT_EQ(agent->AgentAPI->AccessToken, "t");
  // Objects absent from the input stay null, so code that uses Server, Status or AgentAPI has to
  // test the pointer first.
  EXPECT_EQ(agent->Server, nullptr);
  EXPECT_EQ(agent->Status, nullptr);
  EXPECT_EQ(GetString(agent->AuthProviders.at("basic")->Config, "username"), "u");
}

TEST(RecordsTest, EncodingKeepsDeclarationOrderAndOmitsEmptyMembers) {
  Endpoint endpoint;
  endpoint.IsInternal = true;
  endpoint.Type = "http";
  endpoint.Wan.SubDomain = "api";
  // Empty texts and false flags, such as domain and insecure, are still written. The empty
  // prefixToBypassAuth list and headers map are left out, and so is IsInternal although it is
  // true.
  EXPECT_EQ(ToJsonText(endpoint),
            R"({"enabled":false,"type":"http","isIndexPage":false,)"
            R"("wan":{"subDomain":"api","domain":"","prefix":"","authEnabled":false,"authProviderName":""},)"
            R"("lan":{"address":"","insecure":false}})");

  Agent agent;
  auto json = ToJsonValue(agent);
  for (const char* omitted : {"globalHeaders", "agentApi", "server", "status", "domainIP", "authProviders"})
    EXPECT_FALSE(json.contains(omitted)) << omitted;
  EXPECT_EQ(json["createdOn"], "0001-01-01T00:00:00Z");

  Balance balance;
  // An unset time is handled in two ways: the agent's createdOn above is written as year 1, while
  // the balance's validTill is left out altogether.
  EXPECT_FALSE(ToJsonValue(balance).contains("validTill"));
  balance.ValidTill = *common::ParseRfc3339("2030-01-01T00:00:00Z");
  EXPECT_EQ(ToJsonValue(balance)["validTill"], "2030-01-01T00:00:00Z");

  EXPECT_EQ(ToJsonText(AgentStatistics{10, 20}), R"({"totalTrafficIn":10,"totalTrafficOut":20})");
  EXPECT_EQ(ToJsonText(OTPAuthConfig{}), "{}");
}

TEST(RecordsTest, DecodeErrorsNameTheField) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"enabled": "yes"})", "json: cannot unmarshal string into field enabled of type bool"},
      {R"({"plan": {"weight": 1.5}})", "json: cannot unmarshal number into field plan.weight of type int"},
      {R"({"plan": {"createdOn": "yesterday"}})", "parsing time \"yesterday\" as RFC 3339: invalid date-time"},
  };
  // The record type is a template argument and cannot vary inside the loop, so the one Agent case
  // is decoded here and the loop starts at 1 with the PlanAndBalance cases. New Agent cases do not
  // belong at the end of the table.
  auto first = FromJsonText<Agent>(cases[0].first);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), cases[0].second);
  for (std::size_t i = 1; i < std::size(cases); ++i) {
    auto got = FromJsonText<PlanAndBalance>(cases[i].first);
    ASSERT_FALSE(got) << cases[i].first;
    EXPECT_EQ(got.error().Text(), cases[i].second);
  }
  // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold. It has to be refused,
  // since cutting it to 32 bits would give a total of 0.
  auto overflow = FromJsonText<Capacity>(R"({"total": 4294967296})");
  EXPECT_FALSE(overflow);
  EXPECT_FALSE(FromJsonText<Zone>("<html>"));
}

TEST(RecordsTest, JsonNullGivesAZeroRecord) {
  auto plan = FromJsonText<PlanAndBalance>("null");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Plan.Name, "");
  EXPECT_TRUE(plan->Balance.ValidTill.IsZero());
  auto zones = FromJsonText<std::vector<Zone>>("[]");
  ASSERT_TRUE(zones);
  EXPECT_TRUE(zones->empty());
}

TEST(RecordsTest, FullDomainAndServerAddresses) {
  // Both "@" and an empty subdomain mean the bare domain, so neither may leave a leading dot or an
  // "@" in the result.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"@", "example.com", "example.com"},
      {"", "example.com", "example.com"},
      {"api", "example.com", "api.example.com"},
  };
  for (const auto& [sub, domain, full] : cases) {
    Endpoint e;
    e.Wan.SubDomain = sub;
    e.Wan.Domain = domain;
    EXPECT_EQ(e.GetFullDomain(), full);
  }
  // The base domain comes from the environment, so it is fixed here before the address getters are
  // called.
  test::ScopedEnv domain("KELOWAY_BASE_DOMAIN", "test.example");
  Server server;
  server.Worker = "w1";
  EXPECT_EQ(server.GetServerAddress(), "w1.test.example");
  EXPECT_EQ(server.GetFreeDomain("demo"), "demo.free-tier.w1.test.example");
  ServerConfig config;
  config.Worker = "w2";
  EXPECT_EQ(config.GetAddress(), "w2.test.example");
}

TEST(RecordsTest, TimeoutDurationDefaultsToTwoHours) {
  // Empty and unreadable texts fall back to two hours, but "0s" is a valid duration and stays
  // zero, so a zero result does not mean that the limit is unset. Fractions work too: 1.5h is 90
  // minutes.
  const std::pair<const char*, std::chrono::nanoseconds> cases[] = {
      {"", 2h}, {"abc", 2h}, {"2h", 2h}, {"45m", 45min}, {"0s", 0s}, {"1h30m", 90min}, {"1.5h", 90min},
  };
  for (const auto& [text, expected] : cases) {
    Limit limit;
    limit.TimeoutDuration = text;
    EXPECT_EQ(limit.GetTimeoutDuration(), expected) << text;
  }
  Limit limit;
  limit.Data = "10GiB";
  EXPECT_EQ(limit.GetDataLimit(), std::int64_t{10} << 30);
}

TEST(RecordsTest, CustomMapGetterNormalisesKeysAndFormatsValues) {
  CustomMap map = nlohmann::json::parse(
      R"({"Cert-Dir": "/c", "proxy.prefix": "/oauth", "count": 42, "ratio": 0.5, "on": true, "none": null,
          "big": 1e21})");
  // Case, dashes and spaces do not count when keys are matched, and a dot and a slash are treated
  // alike. An underscore does count, so CERT_DIR does not find Cert-Dir. A null value and a
  // missing key both give an empty text, so a caller cannot tell them apart, and 1e21 is written
  // out in full digits without an exponent.
  const std::pair<const char*, const char*> cases[] = {
      {"certdir", "/c"},     {"CERT_DIR", ""},          {"cert dir", "/c"}, {"proxy/prefix", "/oauth"},
      {"Proxy.Prefix", "/oauth"}, {"count", "42"},      {"ratio", "0.5"},   {"on", "true"},
      {"none", ""},          {"missing", ""},           {"big", "1000000000000000000000"},
  };
  for (const auto& [key, value] : cases) EXPECT_EQ(GetString(map, key), value) << key;
  EXPECT_EQ(GetString(CustomMap(), "x"), "");
}

TEST(RecordsTest, BalanceValidity) {
  Balance balance;
  EXPECT_FALSE(balance.IsValid());
  // One hour ahead is far enough that the clock cannot pass it during the test. No data balance is
  // set, so the date alone makes the balance valid.
  balance.ValidTill = common::Time::FromSys(std::chrono::system_clock::now() + 1h);
  EXPECT_TRUE(balance.IsValid());
}

TEST(RecordsTest, VersionRecordsUseTheirOwnKeys) {
  ClientVersion v{"1.3.0", "abc", "2023-04-27T06:15:59+00:00", "linux", "amd64"};
  EXPECT_EQ(ToJsonText(v),
            R"({"version":"1.3.0","gitCommit":"abc","buildDate":"2023-04-27T06:15:59+00:00","platform":"linux","arch":"amd64"})");
  // The same record has snake case keys in YAML, git_commit and build_date, where its JSON has
  // gitCommit and buildDate.
  EXPECT_EQ(ClientVersionYamlValue(v).dump(),
            R"({"version":"1.3.0","git_commit":"abc","build_date":"2023-04-27T06:15:59+00:00","platform":"linux","arch":"amd64"})");
  EXPECT_FALSE(CurrentClientVersion().GitCommit.empty());

  Zone zone;
  zone.Name = "in-blr";
  auto yaml = ZoneYamlValue(zone);
  std::vector<std::string> keys;
  // The keys are collected in iteration order because their order is part of the check, as is the
  // all lower case createdon.
  for (auto it = yaml.begin(); it != yaml.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "enabled", "public", "createdon", "labels"}));
}

}  // namespace
}  // namespace kyr::console
