// The hosted side an agent talks to before any tunnel: the console API under
// /api/agentaccess, the download server (/version.txt, /binary/...) and the geolocation
// service (/json), all answered from the scenario file.
#pragma once

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "devserver/https_server.h"
#include "devserver/scenario.h"

namespace kyr::devserver {

class ConsoleService {
 public:
  explicit ConsoleService(ScenarioFile& scenario) : scenario_(scenario) {}

  HttpReply Handle(const HttpRequest& request);

  // The decoded agent-auth header of a request without its token, for the request log;
  // null when the request carried none or it did not decode.
  static nlohmann::json DescribeAuth(const HttpRequest& request);

  // Why the agent-auth header of `request` is not acceptable, or nothing when it is.
  // `require_login` also compares e-mail and token (and the agent name with
  // `require_agent_name`) with the scenario's credentials when it has any.
  std::optional<std::string> CheckAuth(const HttpRequest& request, bool require_login, bool require_agent_name);

  // `balance` after `used` bytes were reported against it.
  static nlohmann::json BalanceAfter(nlohmann::json balance, std::int64_t used);

 private:
  HttpReply consoleApi(const HttpRequest& request);
  HttpReply download(const HttpRequest& request);
  HttpReply record(const char* key);
  HttpReply statistics(const HttpRequest& request);
  std::string checksumList();

  ScenarioFile& scenario_;
  std::mutex mutex_;
  // Traffic reported so far against the scenario's balance `reported_against_`.
  std::int64_t reported_ = 0;
  nlohmann::json reported_against_;
  // Reports answered since start, for "expireAfterReports".
  std::int64_t reports_ = 0;
};

}  // namespace kyr::devserver
