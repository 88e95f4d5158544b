// The runners' world in the agent itself: the command's console client, the process-wide
// statistics and limiters, the configuration builders with the real lookups, the tunnel
// engine on the command's Runner, and an exit that skips every clean-up.
#pragma once

#include <memory>

#include "bridge/tcp2ws.h"
#include "cli/command_context.h"
#include "cli/runner.h"
#include "cli/runner_world.h"

namespace kyr::cli {

class ProcessWorld final : public RunnerWorld {
 public:
  ProcessWorld(CommandContext& context, Runner& runner) : context_(context), runner_(runner) {}

  Result<console::PlanAndBalance> GetPlan() override;
  Result<console::Plan> GetUnregisteredPlan() override;
  Result<console::Server> GetServer() override;
  void InitLimiters(const console::Limit& limits) override;
  usage::Statistics& Statistics() override;
  void StartReporter() override;
  Result<agent::VeskcConfig> GetVeskcConfig() override;
  Result<agent::VeskcConfig> GetVeskcConfigFreeTier(const agent::FreeTierArgs& args) override;
  Result<std::string> StartBridge(const std::string& tcp_address) override;
  Result<void> RunVeskcClient(const agent::VeskcConfig& configuration, std::function<void()> summary) override;
  void ArmSessionTimer(std::chrono::nanoseconds duration) override;
  std::chrono::system_clock::time_point Now() override;
  [[noreturn]] void Exit(int status) override;

 private:
  // `exit_on_failure`: a failing metadata lookup ends the process (start and publish); a
  // reload through the agent API gets the error instead and keeps running.
  agent::ConfigSources configSources(bool exit_on_failure);

  CommandContext& context_;
  Runner& runner_;
  std::shared_ptr<bridge::tcp2ws::Bridge> bridge_;  // a "tcp" URL's, for the whole run
};

}  // namespace kyr::cli
