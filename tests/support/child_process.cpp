/*
 * Runs helper programs for tests, each in its own process group so that whatever it starts can be
 * stopped with it. Running collects the exit status without blocking and caches it, and WaitExit,
 * the destructor and the port wait are built on that. A test takes a free port, starts a child
 * that listens on it, waits until it accepts connections, and shows the end of the log if it does
 * not.
 */
#include "support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kyr::test {
namespace {

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::filesystem::path& log) {
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which live through the fork. The array is built
  // beforehand so that the child allocates nothing, and it ends in the null that execvp requires.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // Close-on-exec applies to this descriptor only; the copies made by dup2 stay open in the new
  // program.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + log.string());
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fd);
  if (pid_ < 0) throw std::runtime_error("fork failed");
  ::setpgid(pid_, pid_);  // also here, so the group exists before the destructor can run
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  // Gives the program up to 5 seconds (50 waits of 100 ms) to end after SIGTERM. The SIGKILL then
  // goes to the group in any case, for descendants that outlived the program itself.
  for (int i = 0; i < 50 && Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(-pid_, SIGKILL);
  if (!exited_) ::waitpid(pid_, nullptr, 0);
}

bool ChildProcess::Running() {
  if (exited_) return false;
  int status = 0;
  // A successful waitpid reaps the child and can succeed only once, so the status is kept and
  // later calls return early.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return !exited_;
}

std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (Running()) {
    // Checked after Running, so a limit of zero still gives the status of a program that has
    // already ended.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

int RunCommand(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = Loopback(0);
  socklen_t len = sizeof sa;
  // Binding to port 0 makes the system choose. The socket is closed again before the caller can
  // use the number, so another process may take it in between.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free loopback port");
  }
  ::close(fd);
  return ntohs(sa.sin_port);
}

bool WaitForLoopbackPort(std::uint16_t port, ChildProcess& child, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // Also stops when the child ends, so a program that fails at startup does not cost the whole
  // limit.
  while (std::chrono::steady_clock::now() < end && child.Running()) {
    // Each attempt uses a new socket, because the state of one whose connect failed is
    // unspecified.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = Loopback(port);
    bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (open) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string LogTail(const std::filesystem::path& log, std::size_t max_bytes) {
  std::ifstream in(log);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  // With the limit at 4000, a log of 5000 bytes loses its first 1000; a missing file gives an
  // empty string.
  return text.size() > max_bytes ? text.substr(text.size() - max_bytes) : text;
}

}  // namespace kyr::test
