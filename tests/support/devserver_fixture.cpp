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
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << value.dump(2);
  std::filesystem::rename(tmp, path);
}

}  // namespace

DevServer::DevServer(const std::filesystem::path& binary, const nlohmann::json& scenario) {
  auto scenario_path = dir_.Path() / "scenario.json";
  writeJson(scenario_path, scenario);
  auto port_file = dir_.Path() / "port";
  auto log = dir_.Path() / "devserver.log";

  std::vector<std::string> args = {binary.string(), "--scenario", scenario_path.string(), "--cert-dir",
                                   (dir_.Path() / "certs").string(), "--port-file", port_file.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + binary.string());

  for (int i = 0; i < 300; ++i) {
    if (std::filesystem::exists(port_file)) {
      port_ = static_cast<unsigned short>(std::stoi(readAll(port_file)));
      return;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("devserver exited: " + readAll(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("devserver did not start: " + readAll(log));
}

DevServer::~DevServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string DevServer::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

void DevServer::SetScenario(const nlohmann::json& scenario) {
  writeJson(dir_.Path() / "scenario.json", scenario);
  // File times may be coarse; make sure the change is visible as a new time.
  auto path = dir_.Path() / "scenario.json";
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(1));
}

std::string DevServer::LogText() const { return readAll(dir_.Path() / "devserver.log"); }

std::vector<nlohmann::json> DevServer::Requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream lines(LogText());
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() != '{') continue;
    try {
      out.push_back(nlohmann::json::parse(line));
    } catch (const nlohmann::json::exception&) {
    }
  }
  return out;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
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
