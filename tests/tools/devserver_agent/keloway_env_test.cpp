// The end-to-end environment itself: keloway reaches the console by its site name, trusts the
// test CA and sends the stored credentials; a browser-like client reaches a public host name
// on the HTTPS port with a verified certificate.
#include "support/keloway_env.h"

#include <gtest/gtest.h>

namespace kyr::test {
namespace {

const nlohmann::json kScenario = nlohmann::json::parse(R"({
  "credentials": {"email": "me@example.com", "token": "tok", "agentName": "office"},
  "plan": {"name": "Starter", "limits": {"data": "10GiB", "bandwidth": "512KB", "timeoutDuration": "2h"}},
  "balance": {"validTill": "2030-01-01T00:00:00Z", "dataBalance": 5368709120, "extraDataBalance": 0},
  "unregisteredPlan": {"name": "unregistered", "limits": {"data": "500MB", "timeoutDuration": "1h"}}
})");

class KelowayEnvTest : public ::testing::Test {
 protected:
  KelowaySite site_;
  DevServer server_{KYR_DEVSERVER_BINARY, kScenario, site_.ServerOptions()};
  KelowayEnv env_{KYR_KELOWAY_BINARY, server_, site_};
};

TEST_F(KelowayEnvTest, KelowayReachesTheConsoleBySiteName) {
  auto scenario = kScenario;
  scenario["server"] = env_.ServerRecord();
  server_.SetScenario(scenario);
  env_.WriteCredentials("me@example.com", "tok", "office");

  auto info = env_.Run({"info"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("Agent Name   office"), std::string::npos) << info.out;

  auto plan = env_.Run({"plan"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_NE(plan.out.find("Plan Name"), std::string::npos) << plan.out;
  EXPECT_NE(plan.out.find("Starter"), std::string::npos) << plan.out;
  auto requests = server_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["target"], "/api/agentaccess/plan");
  EXPECT_EQ(requests.back()["auth"]["email"], "me@example.com");
  EXPECT_EQ(requests.back()["auth"]["agent_name"], "office");

  // The site's names exist only through nss_wrapper: without it the same run cannot resolve.
  auto without = env_.Environment();
  without.emplace_back("LD_PRELOAD", "");
  auto plain = RunProgram({KYR_KELOWAY_BINARY, "plan"}, without);
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.err.find("resolve"), std::string::npos) << plain.err;
}

TEST_F(KelowayEnvTest, PublicHostsAnswerOverVerifiedHttps) {
  const std::string host = "abcde-127-0-0-1." + site_.FreeTierDomain();
  env_.AddHost(host);
  const std::string port = std::to_string(server_.VhostHttpsPort());
  auto curl = env_.RunOther({"/usr/bin/curl", "-sS", "https://" + host + ":" + port + "/"});
  EXPECT_EQ(curl.status, 0) << curl.err;
  EXPECT_EQ(curl.out, "no proxy serves host " + host + ":" + port + "\n");

  auto tunnel = env_.RunOther({"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w", "%{ssl_verify_result}",
                               "https://" + site_.TunnelHost() + ":" + std::to_string(server_.TunnelPort()) + "/"});
  EXPECT_EQ(tunnel.out, "0") << tunnel.err;  // the handshake verified; the tunnel then hangs up
}

}  // namespace
}  // namespace kyr::test
