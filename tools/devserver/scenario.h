// The scenario file: what the development console, download and geolocation services answer.
//
// {
//   "credentials": {"email": "...", "token": "...", "agentName": "..."},  // optional; checked
//                                                   // on the requests that need a login
//   "agent": {...}, "plan": {...}, "balance": {...}, "unregisteredPlan": {...},
//   "zones": [...], "server": {...}, "geo": {...},    // records served as they stand
//   "expireAfterReports": 2,      // traffic reports after the 2nd answer with an expired balance
//   "console": {"down": true},    // the HTTPS port refuses connections (see HttpsServer::SetDown)
//   "version": {"version": "1.3.0", "git_sha": "..."},
//   "binaries": {"keloway-linux-amd64": "path"},    // relative to the scenario file
//   "checksums": {"keloway-linux-amd64": "hex"},    // default: computed from "binaries"
//   "checksumsText": "...",                         // served verbatim instead
//   "responses": {"GET /api/agentaccess/plan": {"status": 500, "body": "...",
//                 "contentType": "text/html", "delayMs": 0,
//                 "headers": {"Set-Cookie": "..."}}}   // overrides by method and path
// }
//
// Each traffic report answers the balance less everything reported since the scenario's
// balance last changed: the period's data first, then the extra data.
// The file is read again whenever it changes, so a test can switch answers mid-run.
#pragma once

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "common/result.h"

namespace kyr::devserver {

class ScenarioFile {
 public:
  explicit ScenarioFile(std::filesystem::path path) : path_(std::move(path)) {}

  // The current content (reloaded when the file changed). A file that does not parse keeps
  // the previous content and the error is returned once.
  Result<nlohmann::json> Current();
  // Member `key` of the current content, or null.
  nlohmann::json Get(const std::string& key);
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
  std::filesystem::file_time_type loaded_at_{};
  nlohmann::json content_ = nlohmann::json::object();
};

}  // namespace kyr::devserver
