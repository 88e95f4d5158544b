// The console client: the console server's agent API and the download server's version
// files, each request authenticated with the `agent-auth` header built from the current
// credentials. Every call blocks; run it off the I/O threads.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "console/agent.h"
#include "console/json_http_client.h"
#include "console/plan.h"
#include "console/server.h"
#include "console/version.h"

namespace kyr::console {

// The credentials a request is made with, read afresh for every request so that a login,
// logout or zone change shows in the next one. `Token` is the plain token.
struct Credentials {
  std::string AgentName;
  std::string Email;
  std::string Token;
  std::string Zone;
};
using CredentialsSource = std::function<Credentials()>;

// Asset file name -> hexadecimal SHA-256 digest.
using ShaSums = std::map<std::string, std::string>;

class Client {
 public:
  static constexpr std::chrono::seconds kTimeout{10};

  // Verifying client with the 10-second request timeout; base URLs from service_urls.h.
  explicit Client(CredentialsSource credentials);
  // For tests and tools that point elsewhere.
  Client(CredentialsSource credentials, std::shared_ptr<JsonHttpClient> http, std::string console_url,
         std::string download_url);

  Result<Agent> GetClientConfig() const;
  Result<std::vector<Zone>> GetZones() const;
  Result<Server> GetServer() const;
  Result<Plan> GetUnregisteredPlan() const;
  Result<PlanAndBalance> GetPlan() const;
  Result<Balance> PostStatistics(const AgentStatistics& statistics) const;

  Result<VersionData> GetClientLatestVersion() const;
  Result<ShaSums> GetClientBinaryShaSums() const;

  const std::string& DownloadUrl() const { return download_url_; }

  // The headers of a console request; fails with "login required" or "login with your
  // agent name" when the checks are asked for and the credentials lack the parts.
  Result<std::map<std::string, std::string>> getAuthHeader(bool require_login, bool require_agent_name) const;

 private:
  template <typename T>
  Result<T> consoleCall(const std::string& method, const std::string& path, bool require_login,
                        bool require_agent_name, const std::optional<QueryParams>& query,
                        const std::optional<nlohmann::ordered_json>& body) const;
  Result<std::string> download(const std::string& path) const;

  CredentialsSource credentials_;
  std::shared_ptr<JsonHttpClient> http_;
  std::string console_url_;
  std::string download_url_;
};

// YAML decoders of the download server's files; exposed for their tests.
Result<VersionData> DecodeVersionData(const std::string& yaml_text);
Result<ShaSums> DecodeShaSums(const std::string& yaml_text);

}  // namespace kyr::console
