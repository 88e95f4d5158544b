/*
 * Runs a program synchronously: it merges the environment, spawns the child with its streams
 * redirected to files in a temporary directory, waits for it, and reads the files back. Failing to
 * start throws, while a program that starts and then fails is reported through the returned
 * status.
 */
#include "support/program_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "support/temp_dir.h"

extern char** environ;

namespace kyr::test {
namespace {

// A file that is empty or cannot be opened gives an empty string.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ProgramOutput RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& env) {
  // Keying by name makes an override replace the inherited value instead of adding a second entry.
  // Only the first '=' separates, so "A=b=c" gives A the value "b=c".
  std::map<std::string, std::string> vars;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    auto eq = text.find('=');
    if (eq != std::string::npos) vars[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    if (value.empty()) {
      vars.erase(name);
    } else {
      vars[name] = value;
    }
  }
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : vars) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once env_texts is complete, since a later push_back could move the
  // strings and leave them dangling.
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);

  // Output goes to files rather than pipes: nothing can block however much is written.
  TempDir dir;
  auto out_path = dir.Path() / "out";
  auto err_path = dir.Path() / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program. It returns the
  // error number rather than setting errno.
  int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv.at(0));

  int status = 0;
  // A signal handled by this process can interrupt the wait, which is then resumed.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ProgramOutput result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = readAll(out_path);
  result.err = readAll(err_path);
  return result;
}

}  // namespace kyr::test
