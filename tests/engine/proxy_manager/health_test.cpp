/*
 * Follows one proxy through a failing, a healthy, a failing and again a healthy local service, by
 * flipping a flag that the scripted HTTP service reads at each request. The messages on the send
 * queue and the reported phase show how the manager reacts, and StartProxy stands for the server's
 * consent after each announcement.
 */
#include <atomic>

#include "manager_fixture.h"
#include "support/scripted_http_service.h"

namespace kyr::engine::proxy {
namespace {

using namespace std::chrono_literals;

TEST_F(ManagerTest, HealthCheckGatesTheRegistration) {
  auto healthy = std::make_shared<std::atomic<bool>>(false);
  test::ScriptedHttpService service(ioc_.get_executor(), [healthy](const std::string& path) {
    // Both conditions must hold for a 200. The configured URL is "health" without a slash, so the
    // probe has to request "/health" to pass.
    return test::ScriptedHttpService::Status(path == "/health" && healthy->load() ? 200 : 503);
  });
  auto cfg = Tcp("web", 6000);
  // Takes the digits after the last colon of the service's address.
  cfg->LocalPort = std::stoi(service.Address().substr(service.Address().rfind(':') + 1));
  cfg->HealthCheckType = "http";
  cfg->HealthCheckURL = "health";
  cfg->HealthCheckIntervalS = 1;  // one shortened second: 20 ms
  cfg->HealthCheckTimeoutS = 50;
  cfg->HealthCheckMaxFailed = 1;

  auto m = MakeManager();
  m->Reload({{"web", cfg}});
  // The service fails: nothing is announced however long the wrapper waits.
  EXPECT_EQ(Describe(Next(400ms)), "nothing");
  EXPECT_GE(service.Accepted(), 1);
  EXPECT_EQ(PhaseOf(*m, "web"), "new");

  healthy->store(true);
  ASSERT_EQ(Describe(Next()), "NewProxy web");
  ASSERT_TRUE(Run(m->StartProxy("web", "", "")));

  healthy->store(false);
  ASSERT_EQ(Describe(Next()), "CloseProxy web");
  EXPECT_EQ(PhaseOf(*m, "web"), "check failed");
  auto refused = std::make_shared<FakeConn>();
  m->HandleWorkConn("web", refused, {});
  // While the check fails, a work connection is closed and not passed on to the proxy.
  EXPECT_TRUE(refused->closed);

  healthy->store(true);
  ASSERT_EQ(Describe(Next()), "NewProxy web");
  ASSERT_TRUE(Run(m->StartProxy("web", "", "")));
  // The count of 2 shows that the same proxy object was started again, not replaced by a new one.
  EXPECT_EQ(proxies_["web"]->runs, 2);

  EXPECT_FALSE(log_.Matching("[T] [run1] [web] enable health check monitor").empty());
  EXPECT_FALSE(log_.Matching("[I] [run1] [web] health check success").empty());
  EXPECT_FALSE(log_.Matching("[I] [run1] [web] health check failed").empty());
  EXPECT_FALSE(log_.Matching("change status from [running] to [check failed]").empty());
  EXPECT_FALSE(log_.Matching("change status from [check failed] to [wait start]").empty());

  m->Close();
  EXPECT_EQ(Describe(Next()), "CloseProxy web");
  // The monitor stops with the wrapper: no more probes once its last one is over.
  RunFor(100ms);
  // Counted after a pause, so that a probe already under way at Close is not taken for a new one.
  int probes = service.Accepted();
  RunFor(200ms);
  EXPECT_EQ(service.Accepted(), probes);
}

}  // namespace
}  // namespace kyr::engine::proxy
