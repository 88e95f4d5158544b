// Runs the tunnel client of a built configuration: the engine log, the service, the signal
// handler with KCP, the local agent API for an agent record, the started line or the publish
// summary, and the service itself until it ends.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>

#include "agent/agent_api.h"
#include "agent/veskc_config.h"
#include "cli/runner.h"
#include "common/result.h"
#include "engine/service/service.h"

namespace kyr::cli {

struct ServiceOptions {
  std::ostream* err = nullptr;  // the started line; standard output when null
  std::string agent_name;
  // Prints the publish summary; called for a configuration with a publish label.
  std::function<void()> summary;
  // The local agent API of a configuration built from an agent record.
  std::function<std::shared_ptr<agent::AgentAPI>(std::shared_ptr<engine::service::Service>,
                                                 const agent::VeskcConfig&)>
      agent_api;
};

// "invalid configuration" without a configuration; otherwise what startService gives.
Result<void> runVeskcClient(Runner& runner, const agent::VeskcConfig* configuration, const ServiceOptions& options);

// Blocks the calling thread while the service runs. Fails when the service cannot be made or
// its first login fails.
Result<void> startService(Runner& runner, const agent::VeskcConfig& configuration, const ServiceOptions& options);

// On the first SIGINT or SIGTERM: stops listening, closes the service gracefully (which makes
// Run return), lets its last frames go out for 250 ms and fires `finished`.
asio::awaitable<void> handleSignal(std::shared_ptr<engine::service::Service> service,
                                   std::shared_ptr<std::promise<void>> finished);

}  // namespace kyr::cli
