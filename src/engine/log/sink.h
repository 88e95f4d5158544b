// Destinations of finished log lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kyr::engine::log {

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Takes one complete line, newline included. Safe to call from any thread.
  virtual void Write(std::string_view line) = 0;
};

// Writes lines to a stream (standard output by default), never interleaving two lines.
class ConsoleSink : public LogSink {
 public:
  explicit ConsoleSink(std::ostream& out);
  ConsoleSink();
  void Write(std::string_view line) override;

 private:
  std::mutex mutex_;
  std::ostream& out_;
};

// Appends lines to a file that is renamed to "<file>.<YYYY-MM-DD>" when the local day
// changes; rotated files older than `max_days` days are deleted. Writing happens on a
// thread of its own, so callers on I/O threads never wait for the disk.
class DailyFileSink : public LogSink {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  DailyFileSink(std::filesystem::path file, int max_days, Clock clock = std::chrono::system_clock::now);
  ~DailyFileSink() override;
  DailyFileSink(const DailyFileSink&) = delete;
  DailyFileSink& operator=(const DailyFileSink&) = delete;

  void Write(std::string_view line) override;
  // Returns once every line written so far is in the file.
  void Flush();

 private:
  void run();
  void writeLine(const std::string& line);
  void openFor(const std::string& day);
  void rotate(const std::string& day);
  void removeExpired(std::chrono::system_clock::time_point now);

  std::filesystem::path file_;
  int max_days_;
  Clock clock_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  bool busy_ = false;
  bool stopping_ = false;

  // Touched only by the writer thread.
  std::ofstream out_;
  std::string day_;

  std::thread writer_;
};

// The local calendar day of a point in time, as YYYY-MM-DD.
std::string LocalDay(std::chrono::system_clock::time_point t);

}  // namespace kyr::engine::log
