// What the start and publish runners reach beyond their own steps: the console, the
// process-wide limits, the configuration builders, the tunnel, the clock and the process
// itself. The commands use ProcessWorld; tests hand in fakes.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "agent/free_tier.h"
#include "agent/veskc_config.h"
#include "common/result.h"
#include "console/plan.h"
#include "console/server.h"
#include "usage/statistics.h"

namespace kyr::cli {

class RunnerWorld {
 public:
  virtual ~RunnerWorld() = default;

  // Console requests; they block.
  virtual Result<console::PlanAndBalance> GetPlan() = 0;
  virtual Result<console::Plan> GetUnregisteredPlan() = 0;
  virtual Result<console::Server> GetServer() = 0;

  // Sets up the process-wide connection and request limiters from the plan.
  virtual void InitLimiters(const console::Limit& limits) = 0;
  virtual usage::Statistics& Statistics() = 0;
  // Starts the traffic reporter as a task of its own.
  virtual void StartReporter() = 0;

  virtual Result<agent::VeskcConfig> GetVeskcConfig() = 0;
  virtual Result<agent::VeskcConfig> GetVeskcConfigFreeTier(const agent::FreeTierArgs& args) = 0;
  // Starts the WebSocket bridge to `tcp_address`, which ends the process when it fails;
  // gives the bridge's "127.0.0.1:port".
  virtual Result<std::string> StartBridge(const std::string& tcp_address) = 0;
  // Runs the tunnel of `configuration` until it ends; `summary` prints the publish summary
  // once the service is up.
  virtual Result<void> RunVeskcClient(const agent::VeskcConfig& configuration, std::function<void()> summary) = 0;
  // After `duration`, ends the process with the session-timeout line and status 0.
  virtual void ArmSessionTimer(std::chrono::nanoseconds duration) = 0;

  virtual std::chrono::system_clock::time_point Now() = 0;
  // Ends the process with `status` at once, without clean-up; returns only in tests.
  virtual void Exit(int status) = 0;
};

}  // namespace kyr::cli
