/*
 * Builds the surroundings the keloway binary runs in: a home directory, a hosts file, a trust file
 * and a set of environment variables. Environment() brings these together, and Run, RunOther and
 * Start call it anew for each program, so added roots and the server's current port reach programs
 * started later. The host list and the extra roots are the state that changes after construction.
 * The DevServer is held by reference and asked for its ports, token and CA path when they are
 * needed.
 */
#include "support/keloway_env.h"

#include <cstdlib>
#include <fstream>

#include "common/base_encoding.h"

namespace kyr::test {

// The second --host value depends on the site: with the default names it is console.keloway.test,
// and publish subdomains fall under free-tier.dev.keloway.test.
DevServerOptions KelowaySite::ServerOptions() const {
  DevServerOptions options{.tunnel = true, .subdomain_host = FreeTierDomain()};
  options.extra_args = {"--host", "127.0.0.1", "--host", ConsoleHost()};
  return options;
}

// hosts_ is built from site_, not from the parameter that was moved away, and relies on site_
// being declared before it. etc_ also exists by the time the body writes the hosts file there.
KelowayEnv::KelowayEnv(std::filesystem::path keloway_binary, const DevServer& server, KelowaySite site)
    : binary_(std::move(keloway_binary)), server_(server), site_(std::move(site)),
      hosts_{site_.ConsoleHost(), site_.TunnelHost()} {
  writeHosts();
}

std::string KelowayEnv::ConsoleUrl() const { return "https://" + site_.ConsoleHost() + ":" + std::to_string(server_.Port()); }

// The id is derived from the worker name, so worker "dev" gives "srv-dev". Port and token come
// from the running server, which lets a client that follows this record reach its tunnel.
nlohmann::json KelowayEnv::ServerRecord() const {
  return {{"id", "srv-" + site_.worker}, {"enabled", true},       {"public", true},
          {"name", site_.worker},        {"zone", "in-blr"},      {"token", server_.TunnelToken()},
          {"worker", site_.worker},      {"type", "shared"},      {"port", server_.TunnelPort()}};
}

nlohmann::json KelowayEnv::AgentServer(unsigned short agent_port, unsigned short end2end_port) const {
  return {{"name", site_.worker},
          {"namespace", "keloway"},
          {"worker", site_.worker},
          {"port", server_.TunnelPort()},
          {"token", server_.TunnelToken()},
          {"remotePorts", {{"agent", agent_port}, {"end2end", end2end_port}}}};
}

void KelowayEnv::WriteCredentials(const std::string& email, const std::string& token, const std::string& agent_name,
                                  const std::string& zone) const {
  auto dir = home_.Path() / ".keloway";
  std::filesystem::create_directories(dir);
  // A JSON string is also a valid double-quoted YAML scalar, so colons, quotes or line breaks in a
  // value cannot change the structure of the file.
  auto quoted = [](const std::string& text) { return nlohmann::json(text).dump(); };
  std::ofstream(dir / ".keloway.yaml", std::ios::trunc)
      << "agent_name: " << quoted(agent_name) << "\nemail: " << quoted(email)
      << "\ntoken: " << quoted("BASE64/" + common::Base64Encode(token)) << "\nzone: " << quoted(zone) << "\n";
  // The unnamed stream above is already closed here. Setting the mode outright gives 0600 whatever
  // the umask was.
  std::filesystem::permissions(dir / ".keloway.yaml", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

void KelowayEnv::AddHost(const std::string& host) {
  hosts_.push_back(host);
  // The file is rewritten whole from hosts_, so earlier names stay in it.
  writeHosts();
}

void KelowayEnv::TrustAlso(const std::filesystem::path& ca_file) { extra_cas_.push_back(ca_file); }

std::string KelowayEnv::trustFile() const {
  if (extra_cas_.empty()) return server_.CaFile().string();
  // Joined at every use: a restarted server writes a new test CA.
  auto bundle = etc_.Path() / "trusted.pem";
  std::ofstream out(bundle, std::ios::binary | std::ios::trunc);
  std::vector<std::filesystem::path> files = {server_.CaFile()};
  files.insert(files.end(), extra_cas_.begin(), extra_cas_.end());
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    // The added newline keeps the END line of one certificate apart from the BEGIN line of the
    // next when a file lacks a final line break.
    out << in.rdbuf() << "\n";
  }
  return bundle.string();
}

void KelowayEnv::writeHosts() const {
  std::ofstream out(etc_.Path() / "hosts", std::ios::trunc);
  for (const auto& host : hosts_) out << "127.0.0.1 " << host << "\n";
}

std::vector<std::pair<std::string, std::string>> KelowayEnv::Environment() const {
  // The sanitizer runtime wants to be first in the library list; nss_wrapper, preloaded,
  // comes before it, which is harmless here.
  std::string asan = "verify_asan_link_order=0";
  // Inherited options are kept and ours goes last: "detect_leaks=0" becomes
  // "detect_leaks=0:verify_asan_link_order=0".
  if (const char* inherited = std::getenv("ASAN_OPTIONS"); inherited != nullptr && *inherited != '\0')
    asan = std::string(inherited) + ":" + asan;
  const std::string trusted = trustFile();
  return {{"HOME", home_.Path().string()},
          {"KELOWAY_CONSOLE_URL", ConsoleUrl()},
          {"KELOWAY_DOWNLOAD_URL", ConsoleUrl()},
          {"KELOWAY_GEO_URL", ConsoleUrl()},
          {"KELOWAY_BASE_DOMAIN", site_.base_domain},
          {"SSL_CERT_FILE", trusted},
          {"CURL_CA_BUNDLE", trusted},  // the curl program's own name for it
          {"LD_PRELOAD", "libnss_wrapper.so"},
          {"NSS_WRAPPER_HOSTS", (etc_.Path() / "hosts").string()},
          {"ASAN_OPTIONS", asan},
          {"TZ", "UTC"},
          // Nothing of the developer's own set-up leaks in.
          {"KYR_AGENT_NAME", ""},
          {"KYR_EMAIL", ""},
          {"KYR_TOKEN", ""},
          {"KYR_ZONE", ""},
          {"http_proxy", ""},
          {"https_proxy", ""},
          {"HTTP_PROXY", ""},
          {"HTTPS_PROXY", ""},
          {"all_proxy", ""},
          {"ALL_PROXY", ""}};
}

ProgramOutput KelowayEnv::Run(std::vector<std::string> args) const {
  args.insert(args.begin(), binary_.string());
  return RunProgram(args, Environment());
}

ProgramOutput KelowayEnv::RunOther(std::vector<std::string> argv) const { return RunProgram(argv, Environment()); }

// The command line becomes env, then -u NAME for each variable with an empty value, then the
// NAME=value assignments, then the binary and its arguments. KYR_ZONE, for example, ends up
// removed rather than set to an empty string.
std::unique_ptr<ChildProcess> KelowayEnv::Start(std::vector<std::string> args, const std::filesystem::path& log) const {
  // ChildProcess inherits this process's environment; env(1) adjusts it for the child alone.
  // env takes its -u options only before the first assignment.
  std::vector<std::string> argv = {"env"}, assignments;
  // Removals go straight into argv while assignments wait in their own list, because Environment()
  // returns the two kinds mixed.
  for (const auto& [name, value] : Environment()) {
    if (value.empty()) {
      argv.insert(argv.end(), {"-u", name});
    } else {
      assignments.push_back(name + "=" + value);
    }
  }
  argv.insert(argv.end(), assignments.begin(), assignments.end());
  argv.push_back(binary_.string());
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<ChildProcess>(std::move(argv), log);
}

}  // namespace kyr::test
