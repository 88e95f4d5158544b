/*
 * Takes one publish request from the typed URL to a running tunnel, each step using what earlier
 * ones returned. The plan sets the limits, the bandwidth and the session time; the server and the
 * local address go into the configuration, which the tunnel then runs on. `session` collects the
 * values that the summary prints. A failing step prints its line, asks the world to exit and
 * returns, so nothing later runs even where Exit comes back.
 */
#include "cli/publish_command.h"

#include <optional>

#include "cli/init_funcs.h"
#include "cli/local_url.h"
#include "cli/printer.h"

namespace kyr::cli {

void PublishLocalUrl(RunnerWorld& world, const PublishRequest& request, freeTierConfigStruct& session) {
  std::ostream* err = request.output.err;
  auto fail = [&](const char* what, const Error& error) {
    PrintfError(err, "%s, error:%s", what, error.Text().c_str());
    world.Exit(1);
  };

  auto local = CheckLocalUrl(request.argument);
  if (!local) {
    PrintfError(err, "%s", local.error().Text().c_str());
    return world.Exit(1);
  }
  session.LocalAddress = local->address;

  console::Plan plan;
  // Stays empty for a user who is not logged in, and initFuncs then gets a null pointer.
  std::optional<console::Balance> balance;
  if (request.logged_in) {
    auto answer = world.GetPlan();
    if (!answer) return fail("error on getting user plan details", answer.error());
    plan = std::move(answer->Plan);
    balance = std::move(answer->Balance);
  } else {
    auto answer = world.GetUnregisteredPlan();
    if (!answer) return fail("error on getting unregistered user plan details", answer.error());
    plan = std::move(*answer);
  }
  // No message here: when this is false, initFuncs has already printed the reason and called for
  // the exit.
  if (!initFuncs(err, plan, balance ? &*balance : nullptr, world)) return;

  session.Plan = plan;
  if (balance) session.Balance = *balance;
  session.Bandwidth = plan.Limits.Bandwidth;
  session.DataLimit = plan.Limits.Data;

  auto server = world.GetServer();
  // A console that answers null has no server to offer; logging in to "" would fail later
  // and less clearly.
  if (server && server->Worker.empty()) server = Fail("server details can not be empty");
  if (!server) return fail("error on getting a server details", server.error());

  std::string local_address = local->address;
  if (local->scheme == "tcp") {
    auto bridge = world.StartBridge(local->host_and_port);
    if (!bridge) return fail("error on creating local listening websocket", bridge.error());
    local_address = "http://" + *bridge;
    session.LocalWebsocketAddress = local_address;
  }

  const PublishFlags& flags = request.flags;
  auto configuration = world.GetVeskcConfigFreeTier(agent::FreeTierArgs{
      .bandwidth = plan.Limits.Bandwidth,
      .server = *server,
      .local_address = local_address,
      .insecure = flags.insecure,
      .basic_auth = flags.basic_auth,
      .headers = flags.headers,
      .token = flags.token,
      .username = flags.username,
      .password = flags.password,
  });
  if (!configuration) return fail("error on creating remote connection details", configuration.error());

  // Two hours when the plan's text is empty or unreadable; zero or less means no limit.
  if (auto timeout = plan.Limits.GetTimeoutDuration(); timeout > std::chrono::nanoseconds::zero()) {
    session.TimeoutDuration = timeout;
    // Armed before the tunnel starts, so time spent connecting counts towards the session.
    world.ArmSessionTimer(timeout);
  }

  // Captures locals by reference, which holds because RunVeskcClient is called within their scope
  // and returns only when the tunnel has ended. world.Now() is read when the summary is printed,
  // not here.
  auto summary = [&world, &request, &session, &server, label = configuration->FreeTierDomainName] {
    PrintPublishSummary(session, *server, label, world.Now(), request.output);
  };
  if (auto run = world.RunVeskcClient(*configuration, summary); !run) {
    return fail("error on starting the agent", run.error());
  }
}

}  // namespace kyr::cli
