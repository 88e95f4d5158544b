/*
 * Carries out the start steps in order, each needing the one before: the plan feeds the limits,
 * and the built configuration feeds the tunnel, which blocks until it ends.
 */
#include "cli/start_command.h"

#include "cli/init_funcs.h"
#include "cli/printer.h"

namespace kyr::cli {

void StartAgent(RunnerWorld& world, std::ostream* err) {
  // `Exit` can return in tests, so callers return right after `fail`.
  auto fail = [&](const char* what, const Error& error) {
    PrintfError(err, "%s, error:%s", what, error.Text().c_str());
    world.Exit(1);
  };

  auto plan = world.GetPlan();
  if (!plan) return fail("error on getting user plan details", plan.error());
  if (!initFuncs(err, plan->Plan, &plan->Balance, world)) return;

  auto configuration = world.GetVeskcConfig();
  if (!configuration) return fail("error on getting agent configurations", configuration.error());

  if (auto run = world.RunVeskcClient(*configuration, {}); !run) return fail("error on running the agent", run.error());
}

}  // namespace kyr::cli
