/*
 * Carries out the runners' steps on the real services: plan and server requests go to the
 * command's console client, limits and statistics to process-wide objects, and the session timer
 * and traffic reports run as coroutines spawned on the runner. The configuration builders receive
 * their lookups as callbacks, most of them assembled by configSources. One of these creates the
 * process's client listener, the same one that RunVeskcClient later hands to the AgentAPI. The
 * callbacks refer to the console client, the context and its streams without owning them all, so
 * these must outlive the spawned work.
 */
#include "cli/process_world.h"

#include <cstdlib>
#include <iostream>

#include "agent/agent_api.h"
#include "agent/client_listener.h"
#include "agent/metas.h"
#include "cli/printer.h"
#include "cli/traffic_reporter.h"
#include "cli/veskc_client.h"
#include "console/client.h"
#include "usage/connection_limiter.h"
#include "usage/request_limiter.h"

namespace kyr::cli {
namespace {

// The parameters are taken by value so that they live in the coroutine frame after ArmSessionTimer
// has returned; the stream behind `err` must still outlive the wait. A timeout is a normal end,
// hence status 0.
asio::awaitable<void> endSessionAfter(std::chrono::nanoseconds duration, std::ostream* err,
                                      std::function<void(int)> exit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto [ec] = co_await timer.async_wait(kUseTuple);
  if (ec) co_return;  // the runner is stopping
  *err << "connection terminated by session timeout\n";
  exit(0);
}

// The engine's threads are still running: no destructor may run under them.
[[noreturn]] void endProcess(int status) {
  // _Exit does not flush C++ streams, so both are flushed by hand first.
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(status);
}

// The listener has to exist before its address can be asked for, so a failed creation returns
// early with that error.
Result<std::pair<std::string, int>> agentApiAddress(const std::string& listen_address) {
  if (auto made = agent::InitClientListener(listen_address); !made) return Fail(made.error());
  return agent::ProcessClientListener()->LocalAddress();
}

}  // namespace

Result<console::PlanAndBalance> ProcessWorld::GetPlan() { return context_.Console().GetPlan(); }
Result<console::Plan> ProcessWorld::GetUnregisteredPlan() { return context_.Console().GetUnregisteredPlan(); }
Result<console::Server> ProcessWorld::GetServer() { return context_.Console().GetServer(); }

void ProcessWorld::InitLimiters(const console::Limit& limits) {
  usage::InitProcessConnectionLimiter(static_cast<int>(limits.Connection), static_cast<int>(limits.AliveConnection));
  usage::InitProcessRequestLimiter(static_cast<int>(limits.Request));
}

usage::Statistics& ProcessWorld::Statistics() { return usage::ProcessStatistics(); }

void ProcessWorld::StartReporter() {
  // Called for its side effect: it fills context_.console, which the next line copies into the
  // `post` callback.
  context_.Console();  // made on first use
  auto console = context_.console;
  auto reporter = std::make_shared<TrafficReporter>(TrafficReporter::Deps{
      .statistics = &usage::ProcessStatistics(),
      .post = [console](const console::AgentStatistics& report) { return console->PostStatistics(report); },
      .now = [] { return std::chrono::system_clock::now(); },
      .writer = &context_.ErrOut(),
      .exit = endProcess,
  });
  // The reporter is moved into the coroutine, since this function returns while reporting goes on.
  // The blocking pool is passed along with it.
  runner_.Spawn(sendStatistics(std::move(reporter), runner_.BlockingPool()));
}

// The lookups run when a builder calls them, not here, so each call asks the console afresh. Only
// the metadata lookup depends on `exit_on_failure`; the other lookups return their errors in both
// cases.
agent::ConfigSources ProcessWorld::configSources(bool exit_on_failure) {
  const console::Client& console = context_.Console();
  std::ostream* err = &context_.ErrOut();
  return agent::ConfigSources{
      .agent_record = [&console] { return console.GetClientConfig(); },
      .plan = [&console] { return console.GetPlan(); },
      .metas = [exit_on_failure, err]() -> Result<std::map<std::string, std::string>> {
        auto metas = agent::getMetas();
        // The error is the line to print.
        if (!metas && exit_on_failure) PrintfErrorAndExit(err, "%s", metas.error().Text().c_str());
        return metas;
      },
      .agent_api_address = agentApiAddress,
  };
}

Result<agent::VeskcConfig> ProcessWorld::GetVeskcConfig() {
  return agent::GetVeskcConfig(configSources(true), context_.agent_auth.AgentName);
}

// Needs no agent record or plan lookup. The metas callback can be taken from a temporary
// ConfigSources because it captures just a flag and a stream pointer, both by value.
Result<agent::VeskcConfig> ProcessWorld::GetVeskcConfigFreeTier(const agent::FreeTierArgs& args) {
  agent::FreeTierSources sources{
      .location = [] { return agent::GetLocation(); },
      .metas = configSources(true).metas,
      .out = &context_.Out(),
  };
  return agent::GetVeskcConfigFreeTier(sources, args);
}

Result<std::string> ProcessWorld::StartBridge(const std::string& tcp_address) {
  auto bridge = bridge::tcp2ws::Start(runner_.Executor(), tcp_address, true,
                                      {.out = &context_.Out(), .log = &context_.ErrOut()});
  if (!bridge) return Fail(bridge.error());
  // Stored in the world so that the bridge outlives this call; the tunnel connects to its address
  // later.
  bridge_ = std::move(*bridge);
  return bridge_->Address();
}

// `configuration` is passed on by pointer, so the caller must keep it alive for the run. The
// agent_api callback builds the AgentAPI once it is given the engine's service, using default
// settings when the configuration has no AgentAPI part. Its reload sources are made with false, so
// a failed metadata lookup during a reload comes back as an error and does not end a working
// tunnel.
Result<void> ProcessWorld::RunVeskcClient(const agent::VeskcConfig& configuration, std::function<void()> summary) {
  ServiceOptions options{
      .err = &context_.ErrOut(),
      .agent_name = context_.agent_auth.AgentName,
      .summary = std::move(summary),
      .agent_api = [this](std::shared_ptr<engine::service::Service> service, const agent::VeskcConfig& built) {
        const console::Client& console = context_.Console();
        // The API's tasks may outlive this world; they hold only what lives as long as the
        // process: the command's context and its console client.
        return std::make_shared<agent::AgentAPI>(agent::AgentAPI::Deps{
            .build_config = [&context = context_, reload_sources = configSources(false)] {
              return agent::GetVeskcConfig(reload_sources, context.agent_auth.AgentName);
            },
            .agent_record = [&console] { return console.GetClientConfig(); },
            .service = std::move(service),
            .config = built.RawConfig->AgentAPI ? *built.RawConfig->AgentAPI : console::AgentAPI{},
            .listener = agent::ProcessClientListener(),
        });
      },
  };
  return runVeskcClient(runner_, &configuration, options);
}

void ProcessWorld::ArmSessionTimer(std::chrono::nanoseconds duration) {
  runner_.Spawn(endSessionAfter(duration, &context_.ErrOut(), endProcess));
}

std::chrono::system_clock::time_point ProcessWorld::Now() { return std::chrono::system_clock::now(); }

void ProcessWorld::Exit(int status) { endProcess(status); }

}  // namespace kyr::cli
