// Runs keloway-devserver on a free loopback port with a scenario, for tests that need the
// hosted side (console API, download server, geolocation) over real HTTPS, and optionally its
// tunnel server (tunnel port and vhost HTTP port, also chosen by the system).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kyr::test {

// keloway-devserver's default --tunnel-token.
inline constexpr const char* kDevServerTunnelToken = "keloway-dev-token";

struct DevServerOptions {
  bool tunnel = false;          // also run the tunnel server
  std::string tunnel_token;     // empty: the server's development default, kDevServerTunnelToken
  std::string subdomain_host;   // domain of "http" proxy subdomains; empty: off
  std::vector<std::string> extra_args;
};

class DevServer {
 public:
  // Starts `binary` with `scenario` written to a file; throws when it does not come up.
  DevServer(const std::filesystem::path& binary, const nlohmann::json& scenario, DevServerOptions options = {});
  // Stops the server (SIGTERM, then SIGKILL).
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // "https://127.0.0.1:<port>".
  std::string BaseUrl() const;
  unsigned short Port() const { return port_; }
  unsigned short TunnelPort() const { return tunnel_port_; }
  unsigned short VhostHttpPort() const { return vhost_http_port_; }
  unsigned short VhostHttpsPort() const { return vhost_https_port_; }
  // The token clients log in to the tunnel with.
  std::string TunnelToken() const;
  // The test CA to trust (SSL_CERT_FILE).
  std::filesystem::path CaFile() const { return dir_.Path() / "certs" / "ca.crt"; }
  // Directory of the scenario file: files named under "binaries" are relative to it.
  const std::filesystem::path& Dir() const { return dir_.Path(); }

  // Replaces the scenario; the server reads it again before its next answer.
  void SetScenario(const nlohmann::json& scenario);
  // Merges `switches` into the scenario's "tunnel" member (fault switches of the tunnel server).
  void SetTunnelSwitches(const nlohmann::json& switches);
  // Drops every control connection of the tunnel server.
  void DropControlConnections();
  // Takes the console (the whole HTTPS port) down or brings it back; the tunnel keeps running.
  void SetConsoleDown(bool down);

  // Kills the server outright and starts it again on the same ports (with a new test CA
  // written to the same file). Throws when it does not come back.
  void Restart();
  // Frames the tunnel server received so far, as {"kind": "Login", "body": {...}} objects.
  std::vector<nlohmann::json> TunnelFrames() const;
  // The request log so far, one object per answered request.
  std::vector<nlohmann::json> Requests() const;
  // The traffic reports so far: {"report": {"totalTrafficIn":..,"totalTrafficOut":..},
  // "balance": the answer} each (the answer null when the report was refused).
  std::vector<nlohmann::json> Reports() const;
  std::string LogText() const;

 private:
  void start();
  void stop(int signal);

  TempDir dir_;
  std::filesystem::path binary_;
  nlohmann::json scenario_;
  DevServerOptions options_;
  int drops_ = 0;
  pid_t pid_ = -1;
  unsigned short port_ = 0;
  unsigned short tunnel_port_ = 0;
  unsigned short vhost_http_port_ = 0;
  unsigned short vhost_https_port_ = 0;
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
