/*
 * Checks how reported traffic is charged against a balance, first by calling
 * ConsoleService::BalanceAfter directly and then through a dev server process that the console
 * client talks to. The process tests steer the server by replacing its scenario or by taking its
 * console down, and compare the client's answers with the reports the server kept.
 */
#include "devserver/console_service.h"

#include <gtest/gtest.h>

#include <thread>

#include "console/client.h"
#include "support/devserver_fixture.h"

namespace kyr::devserver {
namespace {

using namespace std::chrono_literals;

struct BalanceCase {
  std::int64_t data, extra, used;
  std::int64_t want_data, want_extra;
};

// Data pays first and the extra covers the rest: with 1000 and 500, a use of 1200 empties the data
// and takes 200 from the extra, leaving 300. A negative data balance counts as nothing and is no
// debt on the extra, so -50 and 500 less 100 gives 0 and 400.
TEST(BalanceAfterTest, TrafficUsesTheDataFirstThenTheExtraAndNeverOverdraws) {
  for (const auto& c : std::vector<BalanceCase>{{1000, 500, 300, 700, 500},
                                                {1000, 500, 1000, 0, 500},
                                                {1000, 500, 1200, 0, 300},
                                                {1000, 500, 9000, 0, 0},
                                                {0, 500, 100, 0, 400},
                                                {-50, 500, 100, 0, 400}}) {
    auto after = ConsoleService::BalanceAfter(
        {{"validTill", "2030-01-01T00:00:00Z"}, {"dataBalance", c.data}, {"extraDataBalance", c.extra}}, c.used);
    EXPECT_EQ(after["dataBalance"], c.want_data) << c.data << " " << c.extra << " " << c.used;
    EXPECT_EQ(after["extraDataBalance"], c.want_extra) << c.data << " " << c.extra << " " << c.used;
    EXPECT_EQ(after["validTill"], "2030-01-01T00:00:00Z");
  }
}

const nlohmann::json kScenario = {
    {"credentials", {{"email", "me@example.com"}, {"token", "tok"}, {"agentName", "office"}}},
    {"plan", {{"name", "Starter"}}},
    {"balance", {{"validTill", "2030-01-01T00:00:00Z"}, {"dataBalance", 10000}, {"extraDataBalance", 500}}},
};

class ConsoleProcessTest : public ::testing::Test {
 protected:
  // SetUp runs before the test body, so the CA file is in the environment before MakeClient is
  // called.
  void SetUp() override { ca_ = std::make_unique<test::ScopedEnv>("SSL_CERT_FILE", server_.CaFile().string()); }

  console::Client MakeClient() {
    return console::Client([] { return console::Credentials{"office", "me@example.com", "tok", "in-blr"}; },
                           console::JsonHttpClient::GetClient(false, 2s), server_.BaseUrl(), server_.BaseUrl());
  }

  test::DevServer server_{KYR_DEVSERVER_BINARY, kScenario, {.tunnel = true}};
  std::unique_ptr<test::ScopedEnv> ca_;
};

// Each report answers the balance less all traffic reported so far, and the log keeps each
// report with its answer; a new balance in the scenario starts the count afresh, and after
// "expireAfterReports" reports the answers carry an expired balance.
TEST_F(ConsoleProcessTest, ReportsUseUpTheBalanceAndCanExpireIt) {
  auto client = MakeClient();
  // Both directions count: 3000 + 4000 = 7000 of the 10000 are used, and the extra stays whole.
  auto first = client.PostStatistics({3000, 4000});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->DataBalance, 3000);
  EXPECT_EQ(first->ExtraDataBalance, 500);
  // This report adds 3200 where 3000 are left, so the extra pays 200 and drops to 300.
  auto second = client.PostStatistics({2500, 700});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->DataBalance, 0);
  EXPECT_EQ(second->ExtraDataBalance, 300);
  EXPECT_TRUE(second->IsValid());

  auto reports = server_.Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1]["report"], nlohmann::json({{"totalTrafficIn", 2500}, {"totalTrafficOut", 700}}));
  EXPECT_EQ(reports[1]["balance"]["extraDataBalance"], 300);

  auto renewed = kScenario;
  renewed["balance"]["dataBalance"] = 50000;
  // The changed balance restarts the traffic count, so the next report leaves 50000 - 1000 =
  // 49000. The number of reports carries over: the third is still valid and the fourth is answered
  // as expired.
  renewed["expireAfterReports"] = 3;
  server_.SetScenario(renewed);
  auto third = client.PostStatistics({1000, 0});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->DataBalance, 49000);
  EXPECT_TRUE(third->IsValid());
  auto fourth = client.PostStatistics({0, 0});
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->DataBalance, 49000);
  EXPECT_FALSE(fourth->IsValid());

  for (const char* bad : {R"({"totalTrafficIn": -5})", R"({"totalTrafficOut": "12"})", "[]"}) {
    auto reply = console::JsonHttpClient::GetClient(false, 2s)->ExecuteJson(
        server_.BaseUrl() + "/api/agentaccess/statistics", "POST", client.getAuthHeader(true, false).value(),
        std::nullopt, nlohmann::ordered_json::parse(bad), 0);
    ASSERT_TRUE(reply) << bad;
    EXPECT_EQ(reply->StatusCode, 400) << bad;
  }
}

// While the console is down its port refuses connections (also one kept alive from before)
// and the tunnel keeps accepting; back up, the same port answers again.
TEST_F(ConsoleProcessTest, OutageRefusesTheConsoleWhileTheTunnelRuns) {
  auto client = MakeClient();
  ASSERT_TRUE(client.GetPlan());
  server_.SetConsoleDown(true);
  Result<console::PlanAndBalance> during = client.GetPlan();
  // The outage may take effect a little after the switch, so the request is repeated up to 50
  // times, 50 ms apart.
  for (int i = 0; i < 50 && during; ++i) {
    std::this_thread::sleep_for(50ms);
    during = client.GetPlan();
  }
  ASSERT_FALSE(during);
  // The failure has to come from the connection itself; an HTTP error status would mean that the
  // console still answers.
  EXPECT_FALSE(during.error().Text().starts_with("failed with status code")) << during.error().Text();

  asio::io_context ioc;
  asio::ip::tcp::socket tunnel(ioc);
  boost::system::error_code ec;
  tunnel.connect({asio::ip::make_address("127.0.0.1"), server_.TunnelPort()}, ec);
  EXPECT_FALSE(ec) << ec.message();

  server_.SetConsoleDown(false);
  Result<console::PlanAndBalance> after = client.GetPlan();
  for (int i = 0; i < 50 && !after; ++i) {
    std::this_thread::sleep_for(50ms);
    after = client.GetPlan();
  }
  EXPECT_TRUE(after) << after.error().Text();
}

}  // namespace
}  // namespace kyr::devserver
