// The agent's own HTTPS API, reached through the tunnel's "agent" proxy: reload the tunnel
// configuration from the console, and hand out the files of the certificate directory.
#pragma once

#include <functional>
#include <memory>

#include "agent/client_listener.h"
#include "agent/veskc_config.h"
#include "common/asio.h"
#include "common/result.h"
#include "console/agent.h"
#include "engine/log/logger.h"
#include "engine/service/service.h"

namespace kyr::agent {

class AgentAPI {
 public:
  struct Deps {
    // Builds a fresh configuration with the stored credentials (blocking).
    std::function<Result<VeskcConfig>()> build_config;
    // GetClientConfig of the console client (blocking).
    std::function<Result<console::Agent>()> agent_record;
    std::shared_ptr<engine::service::Service> service;
    console::AgentAPI config;
    std::shared_ptr<CustomListener> listener;
    // Where the API logs; null: the engine log, with no prefixes.
    std::shared_ptr<engine::log::Logger> logger;
  };

  explicit AgentAPI(Deps deps);
  ~AgentAPI();

  // Serves the listener until it fails or Close; logs "error on starting agent api" when it
  // fails. The listener stays bound afterwards (its address is the process's).
  asio::awaitable<void> Start();
  // Stops serving: Start returns and every connection is closed. Safe from any thread.
  void Close();

  // What Start and its connections share; outlives this object while they run.
  struct Shared;

 private:
  Deps deps_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kyr::agent
