// The engine's logger: every line is prefixed with the logger's prefixes ("[run id] ",
// then "[proxy name] " inside a proxy). A logger is shared by everything under one tunnel
// service, so a prefix added after login shows up in all of their lines at once.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/result.h"
#include "engine/log/log_output.h"

namespace kyr::engine::log {

// A printf-style format and the place in the source that logs it.
struct FormatAt {
  FormatAt(const char* text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  const char* text;
  std::source_location where;
};

namespace detail {
inline const char* printfArg(const std::string& s) { return s.c_str(); }
inline const char* printfArg(const Error& e) { return e.Text().c_str(); }
template <typename T>
  requires(std::is_arithmetic_v<T> || std::is_pointer_v<T>)
T printfArg(T v) {
  return v;
}
}  // namespace detail

// printf formatting for log texts; std::string and Error arguments go in as %s.
template <typename... Args>
std::string Sprintf(const char* format, const Args&... args) {
  int size = std::snprintf(nullptr, 0, format, detail::printfArg(args)...);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  std::snprintf(out.data(), out.size() + 1, format, detail::printfArg(args)...);
  return out;
}

class Logger {
 public:
  explicit Logger(LogOutput& output = EngineLogOutput()) : output_(&output) {}
  Logger(const Logger& other);
  Logger& operator=(const Logger&) = delete;

  void AppendPrefix(std::string prefix);
  void ResetPrefixes();
  // The prefixes as written: each in square brackets followed by a blank.
  std::string PrefixString() const;
  // A new logger with the same prefixes and output, for a child that adds its own.
  std::shared_ptr<Logger> Spawn() const { return std::make_shared<Logger>(*this); }

  bool Enabled(Level level) const { return output_->Enabled(level); }
  void Log(Level level, std::string_view message, std::source_location where = std::source_location::current()) const;

  template <typename... Args>
  void Errorf(FormatAt format, const Args&... args) const { logf(Level::kError, format, args...); }
  template <typename... Args>
  void Warnf(FormatAt format, const Args&... args) const { logf(Level::kWarn, format, args...); }
  template <typename... Args>
  void Infof(FormatAt format, const Args&... args) const { logf(Level::kInfo, format, args...); }
  template <typename... Args>
  void Debugf(FormatAt format, const Args&... args) const { logf(Level::kDebug, format, args...); }
  template <typename... Args>
  void Tracef(FormatAt format, const Args&... args) const { logf(Level::kTrace, format, args...); }

 private:
  template <typename... Args>
  void logf(Level level, const FormatAt& format, const Args&... args) const {
    if (!Enabled(level)) return;
    Log(level, Sprintf(format.text, args...), format.where);
  }

  LogOutput* output_;
  mutable std::mutex mutex_;
  std::vector<std::string> prefixes_;
  std::string prefix_string_;
};

}  // namespace kyr::engine::log
