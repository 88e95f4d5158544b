// An engine logger whose lines are kept in memory, for tests that check what was logged.
// Header-only: only tests that link the engine log include it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/log/logger.h"

namespace kyr::test {

class LogCapture {
 public:
  explicit LogCapture(engine::log::Level threshold = engine::log::Level::kTrace)
      : sink_(std::make_shared<Sink>()), output_(threshold, sink_), logger_(std::make_shared<engine::log::Logger>(output_)) {}

  const std::shared_ptr<engine::log::Logger>& Logger() const { return logger_; }

  // The lines so far, each without its date, time and source position: level tag, prefixes
  // and message, as "[I] [run] [web] proxy added: [web]".
  std::vector<std::string> Lines() const {
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
  }
  // Lines whose text (prefixes and message) contains `part`.
  std::vector<std::string> Matching(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& line : Lines()) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  struct Sink : engine::log::LogSink {
    void Write(std::string_view line) override {
      // "<date> <time> [X] [file:line] text\n" → "[X] text"
      std::string s(line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      std::string kept = s;
      auto tag = s.find(" [");  // the level tag follows the time
      auto source_end = tag == std::string::npos ? tag : s.find("] ", tag + 5);
      if (source_end != std::string::npos) kept = s.substr(tag + 1, 4) + s.substr(source_end + 2);
      std::lock_guard lock(mu);
      lines.push_back(std::move(kept));
    }
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };

  std::shared_ptr<Sink> sink_;
  engine::log::LogOutput output_;
  std::shared_ptr<engine::log::Logger> logger_;
};

}  // namespace kyr::test
