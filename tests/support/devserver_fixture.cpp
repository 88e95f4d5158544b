/*
 * Runs the server binary as a child process and talks to it through files in a temporary
 * directory. Scenario changes go in through scenario.json, the chosen ports come back through a
 * port file, and what the server writes to stderr collects in devserver.log. The frame, request
 * and report queries take no data from the process itself: they parse that log again on each call.
 * The pid and port members tie start() and stop() together, with a pid of -1 meaning no child is
 * left to signal or reap.
 */
#include "support/devserver_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kyr::test {
namespace {

// A file that cannot be opened gives an empty string, so the log can be asked for before the
// server has created it.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeJson(const std::filesystem::path& path, const nlohmann::json& value) {
  // Written aside and renamed, so the server never reads half a file.
  auto tmp = path;
  tmp += ".tmp";
  // The unnamed stream is destroyed at the semicolon, which flushes and closes the file before the
  // rename puts it in place.
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << value.dump(2);
  std::filesystem::rename(tmp, path);
}

}  // namespace

DevServer::DevServer(const std::filesystem::path& binary, const nlohmann::json& scenario, DevServerOptions options)
    : binary_(binary), scenario_(scenario), options_(std::move(options)) {
  writeJson(dir_.Path() / "scenario.json", scenario_);
  start();
}

// The port members are both input and output. On the first start they are 0, and the values read
// back from the port file replace them, so a later start asks for the same ports again.
void DevServer::start() {
  auto port_file = dir_.Path() / "port";
  // A file left by the previous run would end the wait below at once, before the new process is
  // up.
  std::filesystem::remove(port_file);
  auto log = dir_.Path() / "devserver.log";

  std::vector<std::string> args = {binary_.string(), "--scenario", (dir_.Path() / "scenario.json").string(),
                                   "--cert-dir", (dir_.Path() / "certs").string(), "--port-file", port_file.string(),
                                   "--port", std::to_string(port_)};
  if (options_.tunnel) {
    args.insert(args.end(), {"--tunnel", "--tunnel-port", std::to_string(tunnel_port_), "--vhost-http-port",
                             std::to_string(vhost_http_port_), "--vhost-https-port",
                             std::to_string(vhost_https_port_)});
    if (!options_.tunnel_token.empty()) args.insert(args.end(), {"--tunnel-token", options_.tunnel_token});
    if (!options_.subdomain_host.empty()) args.insert(args.end(), {"--subdomain-host", options_.subdomain_host});
  }
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  // These pointers refer to the strings inside args, so args must not grow or change from here
  // until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Appended, so the log of a restarted server follows the one before.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) throw std::runtime_error("cannot start " + binary_.string());

  // 600 rounds of 50 ms give the server about 30 seconds to come up.
  for (int i = 0; i < 600; ++i) {
    if (std::filesystem::exists(port_file)) {
      std::istringstream ports(readAll(port_file));
      ports >> port_;
      // After the first number come pairs of name and port: "8443 tunnel 7000" sets port_ to 8443
      // and tunnel_port_ to 7000. Pairs with other names are read and ignored.
      for (std::string name; ports >> name;) {
        unsigned short value = 0;
        ports >> value;
        if (name == "tunnel") tunnel_port_ = value;
        if (name == "vhost_http") vhost_http_port_ = value;
        if (name == "vhost_https") vhost_https_port_ = value;
      }
      return;
    }
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child still runs. Once it has exited this call
    // reaps it, so the pid is cleared and stop() cannot signal a number the system may have given
    // to another process.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("devserver exited: " + readAll(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("devserver did not start: " + readAll(log));
}

void DevServer::stop(int signal) {
  // Passing -1 to kill would signal every process this user may signal, so a stopped server has to
  // return here.
  if (pid_ <= 0) return;
  kill(pid_, signal);
  // Up to 100 rounds of 20 ms, about two seconds, before SIGKILL; the waitpid after that may block
  // because the signal cannot be ignored.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

DevServer::~DevServer() { stop(SIGTERM); }

void DevServer::Restart() {
  stop(SIGKILL);
  start();
}

std::string DevServer::TunnelToken() const {
  return options_.tunnel_token.empty() ? kDevServerTunnelToken : options_.tunnel_token;
}

std::string DevServer::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

void DevServer::SetScenario(const nlohmann::json& scenario) {
  scenario_ = scenario;
  writeJson(dir_.Path() / "scenario.json", scenario);
  // File times may be coarse; make sure the change is visible as a new time.
  auto path = dir_.Path() / "scenario.json";
  // One second ahead of now, the time differs from that of the previous file even where the file
  // system stores whole seconds.
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(1));
}

// The merge is shallow: a key in switches replaces the old value whole, and other keys under
// "tunnel" stay. A scenario that is not an object is replaced by an empty one first, since
// indexing it by name would throw.
void DevServer::SetTunnelSwitches(const nlohmann::json& switches) {
  auto scenario = scenario_;
  if (!scenario.is_object()) scenario = nlohmann::json::object();
  scenario["tunnel"].update(switches);
  SetScenario(scenario);
}

// The counter makes each call write a new value, 1 and then 2, so a second drop still changes the
// scenario.
void DevServer::DropControlConnections() { SetTunnelSwitches({{"dropControl", ++drops_}}); }

void DevServer::SetConsoleDown(bool down) {
  auto scenario = scenario_.is_object() ? scenario_ : nlohmann::json::object();
  scenario["console"]["down"] = down;
  SetScenario(scenario);
}

// A line "tunnel recv Login {"a":1}" splits at the first space after the prefix into kind "Login"
// and body {"a":1}. Lines whose body does not parse, such as one still being written, are skipped.
std::vector<nlohmann::json> DevServer::TunnelFrames() const {
  static const std::string kPrefix = "tunnel recv ";
  std::vector<nlohmann::json> out;
  std::istringstream lines(LogText());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(kPrefix, 0) != 0) continue;
    auto space = line.find(' ', kPrefix.size());
    if (space == std::string::npos) continue;
    try {
      out.push_back({{"kind", line.substr(kPrefix.size(), space - kPrefix.size())},
                     {"body", nlohmann::json::parse(line.substr(space + 1))}});
    } catch (const nlohmann::json::exception&) {
    }
  }
  return out;
}

std::string DevServer::LogText() const { return readAll(dir_.Path() / "devserver.log"); }

std::vector<nlohmann::json> DevServer::Requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream lines(LogText());
  for (std::string line; std::getline(lines, line);) {
    // Request entries are the lines that begin with a brace; the rest of the log is plain text.
    if (line.empty() || line.front() != '{') continue;
    try {
      out.push_back(nlohmann::json::parse(line));
    } catch (const nlohmann::json::exception&) {
    }
  }
  return out;
}

std::vector<nlohmann::json> DevServer::Reports() const {
  std::vector<nlohmann::json> out;
  for (const auto& request : Requests()) {
    if (request.value("method", "") != "POST" || request.value("target", "") != "/api/agentaccess/statistics") continue;
    // The logged body is a string that holds JSON itself. With exceptions off, a malformed one
    // comes back as discarded and is reported as null.
    nlohmann::json report = nlohmann::json::parse(request.value("body", ""), nullptr, false);
    out.push_back({{"report", report.is_discarded() ? nlohmann::json() : report},
                   {"balance", request.value("status", 0) == 200 ? request.value("reply", nlohmann::json()) : nullptr}});
  }
  return out;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  // The old value is copied before setenv, which may invalidate the pointer from getenv. had_
  // keeps a variable that was unset apart from one that was empty. Nested objects for the same
  // name must end in reverse order to restore the first value.
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) setenv(name_.c_str(), old_.c_str(), 1);
  else unsetenv(name_.c_str());
}

}  // namespace kyr::test
