// Runs keloway-devserver on a free loopback port with a scenario, for tests that need the
// hosted side (console API, download server, geolocation) over real HTTPS.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kyr::test {

class DevServer {
 public:
  // Starts `binary` with `scenario` written to a file; throws when it does not come up.
  DevServer(const std::filesystem::path& binary, const nlohmann::json& scenario);
  // Stops the server (SIGTERM, then SIGKILL).
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // "https://127.0.0.1:<port>".
  std::string BaseUrl() const;
  unsigned short Port() const { return port_; }
  // The test CA to trust (SSL_CERT_FILE).
  std::filesystem::path CaFile() const { return dir_.Path() / "certs" / "ca.crt"; }
  // Directory of the scenario file: files named under "binaries" are relative to it.
  const std::filesystem::path& Dir() const { return dir_.Path(); }

  // Replaces the scenario; the server reads it again before its next answer.
  void SetScenario(const nlohmann::json& scenario);
  // The request log so far, one object per answered request.
  std::vector<nlohmann::json> Requests() const;
  std::string LogText() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

// Sets an environment variable for the lifetime of the object and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace kyr::test
