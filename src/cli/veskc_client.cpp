/*
 * Runs a tunnel service on the runner's threads while the calling thread waits for it to end.
 * Helper tasks are spawned before the service runs, so they are active during its login. With KCP,
 * a promise links the signal task to the waiting caller and delays its return until the closing
 * pause is over.
 */
#include "cli/veskc_client.h"

#include <csignal>

#include "cli/printer.h"
#include "engine/log/log_output.h"

namespace kyr::cli {
namespace {

constexpr auto kCloseGrace = std::chrono::milliseconds(250);

// The coroutine's own shared pointer keeps the API alive while `Start` runs.
asio::awaitable<void> serveAgentAPI(std::shared_ptr<agent::AgentAPI> api) { co_await api->Start(); }

}  // namespace

asio::awaitable<void> handleSignal(std::shared_ptr<engine::service::Service> service,
                                   std::shared_ptr<std::promise<void>> finished) {
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  auto [ec, signal] = co_await signals.async_wait(kUseTuple);
  // A second signal takes the platform's default action again.
  signals.clear();
  // The promise is dropped unset here, which still wakes a waiter on its future.
  if (ec) co_return;  // the runner is stopping
  service->GracefulClose(std::chrono::nanoseconds::zero());
  asio::steady_timer pause(ex, kCloseGrace);
  // `finished` must fire after this pause, since the caller may then tear down the runner and cut
  // off unsent frames.
  co_await pause.async_wait(kUseTuple);
  finished->set_value();
}

Result<void> runVeskcClient(Runner& runner, const agent::VeskcConfig* configuration, const ServiceOptions& options) {
  if (configuration == nullptr) return Fail("invalid configuration");
  return startService(runner, *configuration, options);
}

Result<void> startService(Runner& runner, const agent::VeskcConfig& configuration, const ServiceOptions& options) {
  const auto& common = configuration.ClientCommon;
  engine::log::InitLog(common.LogWay, common.LogFile, common.LogLevel, common.LogMaxDays, common.DisableLogColor);

  // The service resolves through the configured DNS server itself.
  engine::service::ServiceDeps deps;
  deps.manager_factory = engine::service::ProxyManagerOfThisBuild();
  auto service = engine::service::Service::Create(runner.Executor(), configuration.ProxyConf,
                                                  configuration.VisitorConf, "", common, std::move(deps));
  if (!service) return Fail(service.error());

  const bool kcp = common.Protocol == "kcp";
  std::future<void> finished;
  if (kcp) {
    auto signal = std::make_shared<std::promise<void>>();
    finished = signal->get_future();
    runner.Spawn(handleSignal(*service, std::move(signal)));
  }
  if (configuration.RawConfig && options.agent_api) {
    // A null result from the factory means that no API task is spawned.
    if (auto api = options.agent_api(*service, configuration)) runner.Spawn(serveAgentAPI(std::move(api)));
  }
  if (!configuration.FreeTierDomainName.empty()) {
    if (options.summary) options.summary();
  } else {
    Printf(options.err, "Agent '%s' started...", options.agent_name.c_str());
  }

  auto run = runner.RunAndWait((*service)->Run());
  // Returns before the wait below: `finished` fires after a signal, so a failed login would
  // otherwise block here.
  if (!run) return run;
  if (kcp) finished.wait();
  return {};
}

}  // namespace kyr::cli
