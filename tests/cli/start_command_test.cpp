/*
 * Runs StartAgent against a FakeWorld that records the steps asked of it and the exit statuses,
 * and checks both along with the text on the error stream. One test covers a run without failure;
 * the other spoils one step at a time and shows that the sequence stops there.
 */
#include "cli/start_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "fake_runner_world.h"

namespace kyr::cli {
namespace {

using namespace std::chrono_literals;
using test::FakeWorld;

TEST(Start, RunsPlanLimitsConfigurationAndTunnelInOrder) {
  FakeWorld world;
  std::ostringstream err;
  StartAgent(world, &err);
  EXPECT_EQ(world.steps, (std::vector<std::string>{"plan", "limiters", "reporter", "config", "run"}));
  EXPECT_TRUE(world.exits.empty());
  EXPECT_EQ(err.str(), "");
}

TEST(Start, FailuresBeforeAndOfTheTunnelPrintTheirLine) {
  struct Case {
    const char* name;
    std::function<void(FakeWorld&)> arrange;
    std::string line;
    std::vector<std::string> steps;
  };
  // The steps of a row end where the run stopped, so a later step that still ran would show. An
  // expired plan stops after "limiters", not after "plan": the plan step itself succeeds, with a
  // time one second before kNow.
  const std::vector<Case> cases = {
      {"plan", [](FakeWorld& w) { w.plan = Fail("login with your agent name"); },
       "error on getting user plan details, error:login with your agent name\n", {"plan"}},
      {"expired", [](FakeWorld& w) { w.plan = test::registeredPlan(test::kNow - 1s); }, "Plan expired\n",
       {"plan", "limiters"}},
      {"configuration", [](FakeWorld& w) { w.config = Fail("agent 'dev' is disabled"); },
       "error on getting agent configurations, error:agent 'dev' is disabled\n",
       {"plan", "limiters", "reporter", "config"}},
      {"first login", [](FakeWorld& w) { w.run = Fail("authorization failed"); },
       "error on running the agent, error:authorization failed\n", {"plan", "limiters", "reporter", "config", "run"}},
  };
  for (const Case& c : cases) {
    FakeWorld world;
    c.arrange(world);
    std::ostringstream err;
    StartAgent(world, &err);
    EXPECT_EQ(err.str(), c.line) << c.name;
    EXPECT_EQ(world.exits, std::vector<int>{1}) << c.name;
    EXPECT_EQ(world.steps, c.steps) << c.name;
  }
}

}  // namespace
}  // namespace kyr::cli
