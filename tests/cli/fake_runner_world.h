// A RunnerWorld that answers from fields, records the steps the runners take in order, and
// records exits instead of ending the process.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/runner_world.h"
#include "common/time_format.h"

namespace kyr::cli::test {

// A fixed clock at midnight UTC makes expiry checks and the printed timeout exact and repeatable.
inline const std::chrono::system_clock::time_point kNow = std::chrono::sys_days{std::chrono::year{2026} / 3 / 14};

// The tests' expected values follow from these limits: "500MB" becomes an allowance of 500,000,000
// bytes, and "2h" becomes the session timer.
inline console::Plan unregisteredPlan() {
  console::Plan plan;
  plan.Name = "unregistered";
  plan.Limits.Data = "500MB";
  plan.Limits.Bandwidth = "128KB";
  plan.Limits.TimeoutDuration = "2h";
  plan.Limits.Connection = 30;
  plan.Limits.AliveConnection = 10;
  plan.Limits.Request = 600;
  return plan;
}

inline console::PlanAndBalance registeredPlan(std::chrono::system_clock::time_point valid_till) {
  console::PlanAndBalance answer;
  // Starts from the unregistered limits and changes only name and bandwidth, so the 2h timeout and
  // the connection limits are the same for both plans.
  answer.Plan = unregisteredPlan();
  answer.Plan.Name = "Pro";
  answer.Plan.Limits.Bandwidth = "1MB";
  answer.Balance.ValidTill = common::Time::FromSys(valid_till);
  // 3 << 30 is 3 GiB and 1 << 29 is 512 MiB, the texts the summary is expected to show.
  answer.Balance.DataBalance = std::int64_t{3} << 30;
  answer.Balance.ExtraDataBalance = std::int64_t{1} << 29;
  return answer;
}

inline console::Server server() {
  console::Server s;
  s.Worker = "w1";
  s.Port = 443;
  s.Token = "server-token";
  return s;
}

// Set the answer fields before a run and read the recorded ones after it. By default each answer
// is a success, so a test changes just the one it wants to fail. Statistics, Now and Exit add
// nothing to steps.
class FakeWorld : public RunnerWorld {
 public:
  Result<console::PlanAndBalance> plan = registeredPlan(kNow + std::chrono::hours(24));
  Result<console::Plan> unregistered_plan = unregisteredPlan();
  Result<console::Server> server_answer = server();
  Result<agent::VeskcConfig> config = agent::VeskcConfig{};
  Result<agent::VeskcConfig> free_tier_config = agent::VeskcConfig{.FreeTierDomainName = "ab1c2-10-0-0-7"};
  Result<std::string> bridge = std::string("127.0.0.1:40123");
  Result<void> run;

  std::vector<std::string> steps;
  std::vector<int> exits;
  std::optional<console::Limit> limits;
  std::optional<agent::FreeTierArgs> free_tier_args;
  std::string bridge_target;
  std::optional<std::chrono::nanoseconds> session_timer;
  int exhausted = 0;
  // The callback counts instead of ending the process. It holds the address of this object, so a
  // copy of the world would count into the original.
  usage::Statistics statistics{[this] { ++exhausted; }};

  Result<console::PlanAndBalance> GetPlan() override { return step("plan", plan); }
  Result<console::Plan> GetUnregisteredPlan() override { return step("unregistered plan", unregistered_plan); }
  Result<console::Server> GetServer() override { return step("server", server_answer); }
  void InitLimiters(const console::Limit& l) override {
    steps.push_back("limiters");
    limits = l;
  }
  usage::Statistics& Statistics() override { return statistics; }
  void StartReporter() override { steps.push_back("reporter"); }
  Result<agent::VeskcConfig> GetVeskcConfig() override { return step("config", config); }
  Result<agent::VeskcConfig> GetVeskcConfigFreeTier(const agent::FreeTierArgs& args) override {
    // Stored before the answer is given, so the arguments can be checked even when the answer is a
    // failure.
    free_tier_args = args;
    return step("free tier config", free_tier_config);
  }
  Result<std::string> StartBridge(const std::string& tcp_address) override {
    bridge_target = tcp_address;
    return step("bridge", bridge);
  }
  Result<void> RunVeskcClient(const agent::VeskcConfig&, std::function<void()> summary) override {
    steps.push_back("run");
    // The summary callback runs only when the client succeeds, so a failed tunnel prints no
    // summary.
    if (run && summary) summary();
    return run;
  }
  void ArmSessionTimer(std::chrono::nanoseconds d) override {
    steps.push_back("session timer");
    session_timer = d;
  }
  std::chrono::system_clock::time_point Now() override { return kNow; }
  // This returns to the caller, so the code under test must stop by itself after an exit;
  // otherwise further steps or exits would be recorded.
  void Exit(int status) override { exits.push_back(status); }

 private:
  template <typename T>
  T step(const char* name, const T& answer) {
    // Recorded whether or not the answer is a failure, so a failing step is the last entry when
    // the caller stops there.
    steps.push_back(name);
    return answer;
  }
};

}  // namespace kyr::cli::test
