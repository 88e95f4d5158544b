// A child program run for a test (a reference peer, a proxy, a browser driver), with its output
// in a log file; it is stopped with its whole process group when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kyr::test {

class ChildProcess {
 public:
  // Starts argv[0] (searched on PATH) with standard output and error appended to `log`.
  ChildProcess(std::vector<std::string> argv, const std::filesystem::path& log);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Running();
  pid_t Pid() const { return pid_; }
  // Waits up to `limit` for the program to end by itself and gives its exit status: -1 when
  // it ended by a signal, nothing while it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

// Runs a shell command and gives its exit status (-1 when it did not exit normally).
int RunCommand(const std::string& command);
// A loopback port that was free a moment ago.
std::uint16_t FreeLoopbackPort();
// Waits until something accepts connections on the loopback port, while `child` runs.
bool WaitForLoopbackPort(std::uint16_t port, ChildProcess& child,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
// The last bytes of a log file, for failure messages.
std::string LogTail(const std::filesystem::path& log, std::size_t max_bytes = 4000);

}  // namespace kyr::test
