// A child process run through the shell, with its standard output readable line by line.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace kyr::test {

// Runs `command` through the shell and gives everything it wrote to standard output.
inline std::string ShellOutput(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

class OutputProcess {
 public:
  explicit OutputProcess(const std::string& command) : f_(::popen(command.c_str(), "r")) {}
  ~OutputProcess() { Wait(); }
  OutputProcess(const OutputProcess&) = delete;
  OutputProcess& operator=(const OutputProcess&) = delete;

  // The next line of output without its newline; empty at the end of output.
  std::string ReadLine() {
    std::string line;
    if (!f_) return line;
    for (int c; (c = std::fgetc(f_)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    return line;
  }
  // Waits for the process to end and gives its exit status (-1 if it could not be run).
  int Wait() {
    if (!f_) return status_;
    int raw = ::pclose(f_);
    f_ = nullptr;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return status_;
  }

 private:
  FILE* f_;
  int status_ = -1;
};

}  // namespace kyr::test
