/*
 * Turns a log call into one finished line and hands it to a replaceable sink. LogOutput::Write
 * drops lines the threshold excludes, formats the rest without a lock, then writes through a copy
 * of the sink pointer. The process-wide output starts on the console, and InitLog later gives it
 * the configured sink and threshold.
 */
#include "engine/log/log_output.h"

#include <ctime>
#include <string>

#include "common/time_format.h"

namespace kyr::engine::log {
namespace {

std::string_view baseName(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  // Both separators count, so "a/b\c.cpp" gives "c.cpp".
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

LogOutput::LogOutput() : LogOutput(Level::kWarn, std::make_shared<ConsoleSink>()) {}

LogOutput::LogOutput(Level threshold, std::shared_ptr<LogSink> sink, Clock clock)
    : threshold_(static_cast<int>(threshold)), sink_(std::move(sink)), clock_(std::move(clock)) {}

void LogOutput::Configure(Level threshold, std::shared_ptr<LogSink> sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
  threshold_.store(static_cast<int>(threshold), std::memory_order_relaxed);
}

void LogOutput::Write(Level level, std::string_view source_file, unsigned line, std::string_view text) {
  if (!Enabled(level)) return;
  std::string out;
  out.reserve(64 + text.size());
  out += common::FormatLogStamp(clock_());
  out += ' ';
  out += LevelTag(level);
  out += '[';
  out += baseName(source_file);
  out += ':';
  out += std::to_string(line);
  out += "] ";
  out += text;
  out += '\n';

  std::shared_ptr<LogSink> sink;
  {
    // Only the pointer copy is guarded: a slow sink does not block Configure, and a sink replaced
    // meanwhile lives until this write returns.
    std::lock_guard lock(mutex_);
    sink = sink_;
  }
  if (sink) sink->Write(out);
}

LogOutput& EngineLogOutput() {
  static LogOutput output;
  return output;
}

void InitLog(std::string_view log_way, std::string_view log_file, std::string_view level, std::int64_t max_days,
             bool /*disable_color*/) {
  std::shared_ptr<LogSink> sink;
  if (log_way == "console") {
    sink = std::make_shared<ConsoleSink>();
  } else {
    sink = std::make_shared<DailyFileSink>(std::string(log_file), static_cast<int>(max_days));
  }
  EngineLogOutput().Configure(ParseLevel(level), std::move(sink));
}

}  // namespace kyr::engine::log
