/*
 * Delivers finished log lines either straight to a stream or through a queue to a file that is
 * rotated by local day. DailyFileSink::Write only queues a line and wakes the writer thread, which
 * takes the whole queue at once and does its file work without holding the mutex. The day is
 * checked for each line, and a change moves the old file aside, opens the new one and deletes
 * expired ones.
 */
#include "engine/log/sink.h"

#include <ctime>
#include <iostream>
#include <vector>

namespace kyr::engine::log {

std::string LocalDay(std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

ConsoleSink::ConsoleSink(std::ostream& out) : out_(out) {}
ConsoleSink::ConsoleSink() : out_(std::cout) {}

void ConsoleSink::Write(std::string_view line) {
  std::lock_guard lock(mutex_);
  out_ << line;
  out_.flush();
}

DailyFileSink::DailyFileSink(std::filesystem::path file, int max_days, Clock clock)
    : file_(std::move(file)), max_days_(max_days), clock_(std::move(clock)) {
  // Started in the constructor body because run() uses the mutex, queue and clock at once, so they
  // must already be built.
  writer_ = std::thread([this] { run(); });
}

DailyFileSink::~DailyFileSink() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

void DailyFileSink::Write(std::string_view line) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(line);
  }
  wake_.notify_one();
}

void DailyFileSink::Flush() {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough: run() empties it before writing the batch, and busy_ covers that
  // gap.
  idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void DailyFileSink::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Stopping waits for an empty queue, so lines queued before destruction are still handled.
    if (queue_.empty() && stopping_) break;
    std::deque<std::string> batch;
    batch.swap(queue_);
    busy_ = true;
    lock.unlock();
    for (const std::string& line : batch) writeLine(line);
    // Comes before busy_ is cleared, so Flush() does not return while lines sit in the stream's
    // buffer.
    out_.flush();
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

void DailyFileSink::writeLine(const std::string& line) {
  auto now = clock_();
  std::string day = LocalDay(now);
  // day_ is empty until the first line, so that line takes this branch too and opens the file.
  if (day != day_) {
    if (!day_.empty()) {
      rotate(day_);
    } else {
      // A file left by an earlier run on another day belongs to that day.
      std::error_code ec;
      auto modified = std::filesystem::last_write_time(file_, ec);
      if (!ec) {
        auto when = std::chrono::file_clock::to_sys(modified);
        if (std::string old_day = LocalDay(when); old_day != day) rotate(old_day);
      }
    }
    openFor(day);
    removeExpired(now);
  }
  if (out_) out_ << line;
}

void DailyFileSink::openFor(const std::string& day) {
  out_.close();
  out_.clear();
  if (file_.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
  }
  out_.open(file_, std::ios::app);
  day_ = day;
}

void DailyFileSink::rotate(const std::string& day) {
  out_.close();
  std::error_code ec;
  std::filesystem::path target = file_;
  target += "." + day;
  // A second rotation for the same day (a restart) appends rather than overwrites.
  if (std::filesystem::exists(target, ec)) {
    std::ifstream in(file_, std::ios::binary);
    std::ofstream append(target, std::ios::binary | std::ios::app);
    append << in.rdbuf();
    in.close();
    std::filesystem::remove(file_, ec);
  } else {
    std::filesystem::rename(file_, target, ec);
  }
}

void DailyFileSink::removeExpired(std::chrono::system_clock::time_point now) {
  // With max_days 3 at noon on 2024-05-10 this is 2024-05-07: that day's file stays and 2024-05-06
  // goes. Zero-padded dates sort as text in calendar order, so strings can be compared.
  std::string oldest_kept = LocalDay(now - std::chrono::days(max_days_));
  std::string prefix = file_.filename().string() + ".";
  std::filesystem::path dir = file_.has_parent_path() ? file_.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  // Paths are collected first so that the directory is not changed while it is being iterated.
  std::vector<std::filesystem::path> expired;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string day = name.substr(prefix.size());
    // Only names this sink made: a prefix followed by a YYYY-MM-DD date.
    if (day.size() != 10 || day[4] != '-' || day[7] != '-') continue;
    if (day < oldest_kept) expired.push_back(entry.path());
  }
  for (const auto& path : expired) std::filesystem::remove(path, ec);
}

}  // namespace kyr::engine::log
