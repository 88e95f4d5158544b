// Runs the real keloway binary against keloway-devserver as a user on a real network would:
// a temporary HOME with credentials, the console, download and geolocation services and the
// public base domain overridden through the environment, the test CA trusted through
// SSL_CERT_FILE, and the site's host names (console, tunnel server, public hosts) resolved to
// 127.0.0.1 through nss_wrapper instead of /etc/hosts.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/devserver_fixture.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace kyr::test {

// The names of the hosted side under test.
struct KelowaySite {
  std::string base_domain = "keloway.test";
  std::string worker = "dev";

  std::string ConsoleHost() const { return "console." + base_domain; }
  // What the agent logs in to: <worker>.<base domain>.
  std::string TunnelHost() const { return worker + "." + base_domain; }
  // The domain under which publish labels live: free-tier.<worker>.<base domain>.
  std::string FreeTierDomain() const { return "free-tier." + TunnelHost(); }
  // The options a DevServer for this site starts with: its tunnel, publish subdomains under
  // FreeTierDomain(), and a console certificate that names ConsoleHost().
  DevServerOptions ServerOptions() const;
};

class KelowayEnv {
 public:
  // `server` runs with ServerOptions() of `site` (or a superset) and outlives this object.
  KelowayEnv(std::filesystem::path keloway_binary, const DevServer& server, KelowaySite site = {});

  const KelowaySite& Site() const { return site_; }
  const std::filesystem::path& Home() const { return home_.Path(); }
  // https://<console host>:<port>, the console, download and geolocation base URL.
  std::string ConsoleUrl() const;

  // The free-tier server record of `GET /api/agentaccess/server`, pointing at the tunnel.
  nlohmann::json ServerRecord() const;
  // The "server" member of an agent record: the tunnel and the agent's remote ports.
  nlohmann::json AgentServer(unsigned short agent_port, unsigned short end2end_port) const;

  // Writes the credentials file as `keloway login` leaves it.
  void WriteCredentials(const std::string& email, const std::string& token, const std::string& agent_name,
                        const std::string& zone = "in-blr") const;
  // Makes `host` resolve to 127.0.0.1 for programs started from now on.
  void AddHost(const std::string& host);
  // Trusts the roots in `ca_file` (PEM) beside the test CA, for programs started from now on;
  // e.g. an ACME authority that the agent talks to.
  void TrustAlso(const std::filesystem::path& ca_file);

  // The variables a child needs, for RunProgram (empty values remove inherited ones).
  std::vector<std::pair<std::string, std::string>> Environment() const;
  // Runs keloway with `args` to completion.
  ProgramOutput Run(std::vector<std::string> args) const;
  // Runs any program (an absolute path) with the same environment, e.g. curl.
  ProgramOutput RunOther(std::vector<std::string> argv) const;
  // Starts keloway with `args` in the background (start, publish), output to `log`.
  std::unique_ptr<ChildProcess> Start(std::vector<std::string> args, const std::filesystem::path& log) const;

 private:
  void writeHosts() const;
  // The file SSL_CERT_FILE names: the test CA, with the extra roots when there are any.
  std::string trustFile() const;

  std::filesystem::path binary_;
  const DevServer& server_;
  KelowaySite site_;
  TempDir home_;
  TempDir etc_;
  std::vector<std::string> hosts_;
  std::vector<std::filesystem::path> extra_cas_;
};

}  // namespace kyr::test
