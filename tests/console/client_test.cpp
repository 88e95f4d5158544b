/*
 * Runs a Client against a local development server and compares both the decoded records and the
 * requests that the server logged. SetUp loads one common scenario, and a test that needs another
 * answer loads a changed copy before it sends the request. The client gets its login through a
 * callback, so tests switch logins by assigning credentials_ while the client exists. One server
 * process serves the suite, so checks use the latest log entry for a path or a difference in
 * counts, not totals. The last test decodes YAML texts without a server.
 */
#include "console/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "console/agent_auth_header.h"
#include "console_fixture.h"
#include "kyr/build_settings.h"

namespace kyr::console {
namespace {

using namespace std::chrono_literals;

// The email and token match the fixture's default credentials_; with another token the server
// answers 401, as a test below shows. Plan and balance are separate members here but come back
// together from GetPlan.
const nlohmann::json kScenario = {
    {"credentials", {{"email", "me@example.com"}, {"token", "tok"}, {"agentName", "office"}}},
    {"agent", {{"name", "office"}, {"enabled", true}, {"server", {{"worker", "w1"}, {"port", 7000}}}}},
    {"plan", {{"name", "pro"}, {"limits", {{"data", "10GiB"}}}}},
    {"balance", {{"dataBalance", 5000}, {"validTill", "2030-01-01T00:00:00Z"}}},
    {"unregisteredPlan", {{"name", "unregistered"}}},
    {"zones", nlohmann::json::array({{{"name", "in-blr"}, {"enabled", true}}})},
    {"server", {{"worker", "w9"}, {"zone", "in-blr"}, {"port", 7000}}},
    {"version", {{"version", "1.3.0"}, {"git_sha", "abc123"}}},
    {"checksums", {{"keloway-linux-amd64", "00ff"}}},
};

class ClientTest : public ConsoleServerTest {
 protected:
  // The server outlives a single test, so the scenario is loaded again here to put back answers
  // that an earlier test replaced.
  void SetUp() override { Server().SetScenario(kScenario); }
  // The scenario with one answer replaced.
  void Override(const std::string& route, const nlohmann::json& reply) {
    // Each call starts from kScenario, so a second Override in one test takes the place of the
    // first instead of adding to it. The route key is the method, a space and the path.
    nlohmann::json scenario = kScenario;
    scenario["responses"][route] = reply;
    Server().SetScenario(scenario);
  }
};

TEST_F(ClientTest, EndpointsDecodeTheirRecords) {
  Client client = MakeClient();
  auto agent = client.GetClientConfig();
  ASSERT_TRUE(agent) << agent.error().Text();
  EXPECT_EQ(agent->Name, "office");
  ASSERT_TRUE(agent->Server);
  EXPECT_EQ(agent->Server->Port, 7000);

  auto plan = client.GetPlan();
  ASSERT_TRUE(plan) << plan.error().Text();
  // 10GiB is 10 * 2^30 = 10737418240 bytes, too large for a 32-bit int, so the operand is widened
  // before the shift.
  EXPECT_EQ(plan->Plan.Limits.GetDataLimit(), std::int64_t{10} << 30);
  EXPECT_TRUE(plan->Balance.IsValid());

  EXPECT_EQ(client.GetUnregisteredPlan()->Name, "unregistered");
  auto zones = client.GetZones();
  ASSERT_TRUE(zones);
  ASSERT_EQ(zones->size(), 1u);
  EXPECT_EQ((*zones)[0].Name, "in-blr");

  auto version = client.GetClientLatestVersion();
  ASSERT_TRUE(version);
  EXPECT_EQ(version->GitSha, "abc123");
  EXPECT_EQ(client.GetClientBinaryShaSums()->at("keloway-linux-amd64"), "00ff");

  auto logged = LastRequest("/api/agentaccess/plan");
  EXPECT_EQ(logged["accept"], "application/json");
  EXPECT_EQ(logged["auth"]["email"], "me@example.com");
  EXPECT_EQ(logged["auth"]["agent_name"], "office");
  // A GET has no body, and the missing content type is logged as an empty text.
  EXPECT_EQ(logged["contentType"], "");
}

TEST_F(ClientTest, LoginChecksFailBeforeAnythingIsSent) {
  Client client = MakeClient();
  const std::size_t before = Server().Requests().size();
  credentials_ = {"office", "me@example.com", "", "in-blr"};
  auto plan = client.GetPlan();
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().Text(), "login required");
  // With email and token set but no agent name, GetClientConfig refuses, while PostStatistics
  // below goes through on the same login.
  credentials_ = {"", "me@example.com", "tok", "in-blr"};
  auto agent = client.GetClientConfig();
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().Text(), "login with your agent name");
  auto stats = client.PostStatistics({1, 2});
  ASSERT_TRUE(stats) << "agent name is not needed for a report";
  // Only the statistics report reached the server. The two refused calls returned before sending,
  // hence exactly one request more than at the start.
  EXPECT_EQ(Server().Requests().size(), before + 1);
}

TEST_F(ClientTest, RequestsWithoutLoginCarryAHeaderOfEmptyTexts) {
  credentials_ = {"", "", "", "in-blr"};
  Client client = MakeClient();
  ASSERT_TRUE(client.GetZones());
  auto logged = LastRequest("/api/agentaccess/zone");
  EXPECT_EQ(logged["status"], 200);
  EXPECT_EQ(logged["auth"]["email"], "");
  EXPECT_EQ(logged["auth"]["agent_name"], "");
  EXPECT_EQ(logged["auth"]["token_set"], false);
}

TEST_F(ClientTest, ServerQueryCarriesTheCurrentZone) {
  Client client = MakeClient();
  ASSERT_TRUE(client.GetServer());
  EXPECT_EQ(LastRequest("/api/agentaccess/server")["target"], "/api/agentaccess/server?zone=in-blr");
  // The callback reads credentials_ again for the next request, so the existing client picks up
  // the new zone. The space is sent as a plus sign, the form encoding, not as %20.
  credentials_.Zone = "us east";
  ASSERT_TRUE(client.GetServer());
  EXPECT_EQ(LastRequest("/api/agentaccess/server")["target"], "/api/agentaccess/server?zone=us+east");
}

TEST_F(ClientTest, StatisticsArePostedAsJsonWithALineFeed) {
  Client client = MakeClient();
  auto balance = client.PostStatistics({100, 200});
  ASSERT_TRUE(balance) << balance.error().Text();
  auto logged = LastRequest("/api/agentaccess/statistics");
  EXPECT_EQ(logged["method"], "POST");
  EXPECT_EQ(logged["contentType"], "application/json");
  EXPECT_EQ(logged["body"], "{\"totalTrafficIn\":100,\"totalTrafficOut\":200}\n");
  // The scenario starts with a balance of 5000, so a smaller one shows that the report had an
  // effect. The exact amount taken off is left open.
  EXPECT_LT(balance->DataBalance, 5000);
}

TEST_F(ClientTest, RejectedCredentialsGiveTheStatusErrorWithTheBody) {
  credentials_.Token = "wrong";
  auto plan = MakeClient().GetPlan();
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().Text(),
            "failed with status code. [status: 401 Unauthorized, statusCode: 401, body: {\"error\":\"invalid credentials\"}]");
}

TEST_F(ClientTest, BadAnswersFailWithTheirCause) {
  struct Case {
    const char* name;
    nlohmann::json reply;
    // Compared as a prefix, so the parser's own wording after "invalid JSON: " can change without
    // breaking the test.
    const char* error_start;
  };
  // A status of 200 is not enough for success: the html and empty answers fail as invalid JSON,
  // and the last one is valid JSON with a number where a text belongs.
  const Case cases[] = {
      {"html", {{"status", 200}, {"contentType", "text/html"}, {"body", "<html>down</html>"}}, "invalid JSON: "},
      {"empty", {{"status", 200}, {"body", ""}}, "invalid JSON: "},
      {"500",
       {{"status", 500}, {"body", "database down"}},
       "failed with status code. [status: 500 Internal Server Error, statusCode: 500, body: database down]"},
      {"wrong type", {{"status", 200}, {"body", "{\"plan\": {\"name\": 5}}"}}, "json: cannot unmarshal number"},
  };
  for (const Case& c : cases) {
    Override("GET /api/agentaccess/plan", c.reply);
    auto plan = MakeClient().GetPlan();
    ASSERT_FALSE(plan) << c.name;
    EXPECT_TRUE(plan.error().Text().starts_with(c.error_start)) << c.name << ": " << plan.error().Text();
  }

  Override("GET /api/agentaccess/plan", {{"status", 200}, {"body", "null"}});
  auto plan = MakeClient().GetPlan();
  ASSERT_TRUE(plan) << "JSON null is a zero record";
  EXPECT_EQ(plan->Plan.Name, "");
}

TEST_F(ClientTest, HangingConsoleTimesOut) {
  // The server waits 3000 ms and the client gives up after 700 ms. The 2500 ms bound leaves slack
  // for a slow machine but stays below the delay, so meeting it shows that the timeout ended the
  // call, not the answer.
  Override("GET /api/agentaccess/plan", {{"delayMs", 3000}, {"body", "{}"}});
  auto started = std::chrono::steady_clock::now();
  auto plan = MakeClient(700ms).GetPlan();
  ASSERT_FALSE(plan);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  EXPECT_EQ(plan.error().Code(), std::make_error_code(std::errc::timed_out));
  EXPECT_TRUE(plan.error().Text().starts_with("Get \"" + Server().BaseUrl() + "/api/agentaccess/plan\": "))
      << plan.error().Text();
}

TEST_F(ClientTest, UntrustedCertificateIsATransportError) {
  // An empty CA file leaves nothing that could vouch for the server's certificate. It is set
  // before MakeClient, so it is in force both when the client is built and when it connects.
  test::ScopedEnv no_ca("SSL_CERT_FILE", "/dev/null");
  auto zones = MakeClient().GetZones();
  ASSERT_FALSE(zones);
  EXPECT_TRUE(zones.error().Text().starts_with("Get \"")) << zones.error().Text();
}

TEST_F(ClientTest, CookiesAndRedirectsCarryAcrossRequests) {
  nlohmann::json scenario = kScenario;
  // One answer carries both the cookie and the redirect, so the client has to store the cookie
  // before it follows Location. The zone request afterwards shows that the cookie outlasts the
  // redirect.
  scenario["responses"]["GET /api/agentaccess/unregistered-plan"] = {
      {"status", 302}, {"headers", {{"Set-Cookie", "session=s1; Path=/"}, {"Location", "/api/agentaccess/plan"}}}};
  Server().SetScenario(scenario);
  Client client = MakeClient();
  // The redirect lands on the plan answer, which has no plan-only members to clash with.
  ASSERT_TRUE(client.GetUnregisteredPlan());
  EXPECT_EQ(LastRequest("/api/agentaccess/plan")["cookie"], "session=s1");
  ASSERT_TRUE(client.GetZones());
  EXPECT_EQ(LastRequest("/api/agentaccess/zone")["cookie"], "session=s1");
}

TEST_F(ClientTest, ConcurrentRequestsShareOneClient) {
  // The callback reads credentials_ without a lock, so nothing may assign it while the threads
  // run.
  Client client = MakeClient();
  std::vector<std::thread> threads;
  std::atomic<int> ok = 0;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) ok += client.GetZones().has_value() + client.PostStatistics({1, 1}).has_value();
    });
  for (auto& thread : threads) thread.join();
  // 4 threads * 3 rounds * 2 calls = 24 successes.
  EXPECT_EQ(ok, 24);
}

TEST_F(ClientTest, DefaultClientTakesItsBaseUrlsFromTheEnvironment) {
  // The trailing slash checks that a base URL ending in one still reaches the plan route. Both
  // variables must be set before the Client is constructed without base URLs.
  test::ScopedEnv console("KELOWAY_CONSOLE_URL", Server().BaseUrl() + "/");
  test::ScopedEnv download("KELOWAY_DOWNLOAD_URL", Server().BaseUrl());
  Client client([this] { return credentials_; });
  EXPECT_TRUE(client.GetPlan());
  EXPECT_TRUE(client.GetClientLatestVersion());
  EXPECT_EQ(client.DownloadUrl(), Server().BaseUrl());
}

TEST_F(ClientTest, DevServerRefusesBadAgentAuthHeaders) {
  // Goes below Client to the plain HTTP client, because Client supplies an agent-auth header of
  // its own and could not send these values.
  auto http = JsonHttpClient::GetClient(false, 5s);
  const std::string url = Server().BaseUrl() + "/api/agentaccess/zone";
  auto wrong_keys = Encrypt(R"({"email":"","token":"","otp":"1","timestamp":1})",
                            settings::kAgentAuthHeaderKey, kAgentAuthPrefix);
  AgentAuthHeader stale{"", "", "", "000000", 0};
  // The cases get one check further each time. The 40 letters decode to 30 bytes, enough for nonce
  // and tag, so they fail at authentication. wrong_keys is sealed with the right key but lacks
  // agent_name, and stale has all five keys but a code that does not match.
  const std::pair<std::string, std::string> cases[] = {
      {"", "missing agent-auth header"},
      {"plain", "invalid agent-auth header: not encrypted"},
      {"KYR;AH;" + std::string(40, 'A'), "invalid agent-auth header: cipher: message authentication failed"},
      {*wrong_keys, "invalid agent-auth header: expected the keys agent_name, email, token, otp, timestamp"},
      {*stale.ToJSON(), "invalid agent-auth header: one-time code mismatch"},
  };
  for (const auto& [value, reason] : cases) {
    std::map<std::string, std::string> headers;
    if (!value.empty()) headers["agent-auth"] = value;
    auto response = http->ExecuteJson(url, "GET", headers, {}, {}, 0);
    // A 401 is still an answer, so the call itself succeeds and the status is checked separately.
    ASSERT_TRUE(response);
    EXPECT_EQ(response->StatusCode, 401) << reason;
    EXPECT_EQ(response->Body, nlohmann::json({{"error", reason}}).dump());
  }
}

TEST(ShaSumsTest, OnlyAMappingOfTextsIsAChecksumList) {
  auto sums = DecodeShaSums("keloway-linux-amd64: ABCDEF\nother: \"12\"\n");
  ASSERT_TRUE(sums);
  EXPECT_EQ(sums->at("keloway-linux-amd64"), "ABCDEF");
  EXPECT_TRUE(DecodeShaSums("")->empty());
  // The first text is in the usual sha256sum output format, which YAML reads as one plain scalar
  // instead of a mapping. An empty document, by contrast, gives an empty list above.
  for (const char* bad : {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  keloway-linux-amd64\n",
                          "- a\n- b\n", "name: {nested: map}\n", "key: [unclosed\n"})
    EXPECT_FALSE(DecodeShaSums(bad)) << bad;

  auto version = DecodeVersionData("version: 1.2.0\ngit_sha: abc\nextra: 1\n");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->Version, "1.2.0");
  EXPECT_EQ(version->GitSha, "abc");
  EXPECT_FALSE(DecodeVersionData("<html>oops</html>"));
}

}  // namespace
}  // namespace kyr::console
