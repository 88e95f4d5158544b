// The bridges' own log lines, on standard error: "2024/01/02 15:04:05 [tcp2ws][info] text".
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace kyr::bridge {

// Writes one line (a line feed is added) so that lines of concurrent writers never mix.
void PrintLine(std::ostream& out, std::string_view text);

// A logger that takes the bridge's lines instead of standard error.
class OuterLogger {
 public:
  virtual ~OuterLogger() = default;
  virtual void Debugf(std::string_view text) = 0;
  virtual void Infof(std::string_view text) = 0;
};

class MyLogger {
 public:
  static constexpr unsigned kInfo = 1;
  static constexpr unsigned kDebug = 2;

  // `out` stands for standard error, the default.
  MyLogger(unsigned level, std::string prefix, std::shared_ptr<OuterLogger> logger = nullptr,
           std::ostream* out = nullptr);

  void Info(std::string_view message) const;
  void Infof(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void Debug(std::string_view message) const;
  void Debugf(const char* format, ...) const __attribute__((format(printf, 2, 3)));

 private:
  void print(std::string_view level, std::string_view message) const;

  unsigned level_;
  std::string prefix_;
  std::shared_ptr<OuterLogger> logger_;
  std::ostream* out_;
};

}  // namespace kyr::bridge
