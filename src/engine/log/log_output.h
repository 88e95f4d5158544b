// Where engine log lines go and which ones are kept: a level threshold and a sink. One
// instance is process-wide and configured once by InitLog; tests make their own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "engine/log/level.h"
#include "engine/log/sink.h"

namespace kyr::engine::log {

class LogOutput {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Standard output at the warning threshold until configured.
  LogOutput();
  LogOutput(Level threshold, std::shared_ptr<LogSink> sink, Clock clock = std::chrono::system_clock::now);

  void Configure(Level threshold, std::shared_ptr<LogSink> sink);
  bool Enabled(Level level) const { return static_cast<int>(level) <= threshold_.load(std::memory_order_relaxed); }

  // Writes "<date> <time> <tag>[<file base name>:<line>] <text>" when the level passes.
  void Write(Level level, std::string_view source_file, unsigned line, std::string_view text);

 private:
  std::atomic<int> threshold_;
  mutable std::mutex mutex_;
  std::shared_ptr<LogSink> sink_;
  Clock clock_;
};

LogOutput& EngineLogOutput();

// Sets up the process-wide engine log: `log_way` "console" writes to standard output, any
// other way to `log_file`, rotated daily and kept for `max_days` days. Lines carry no colour
// codes, so `disable_color` changes nothing.
void InitLog(std::string_view log_way, std::string_view log_file, std::string_view level, std::int64_t max_days,
             bool disable_color);

}  // namespace kyr::engine::log
