/*
 * Writes log lines that stay whole under concurrent writers. MyLogger filters by level and
 * formats, then print passes the text to the outer logger if there is one, or else stamps it and
 * sends it through PrintLine, which holds one process-wide lock.
 */
#include "bridge/logger.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>

#include "common/printf_format.h"
#include "common/time_format.h"

namespace kyr::bridge {
namespace {

std::mutex& outputMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

void PrintLine(std::ostream& out, std::string_view text) {
  std::string line(text);
  line += '\n';
  std::lock_guard lock(outputMutex());
  out << line;
  out.flush();
}

// The stream is borrowed and must outlive the logger.
MyLogger::MyLogger(unsigned level, std::string prefix, std::shared_ptr<OuterLogger> logger, std::ostream* out)
    : level_(level), prefix_(std::move(prefix)), logger_(std::move(logger)), out_(out ? out : &std::cerr) {}

void MyLogger::Info(std::string_view message) const {
  // level_ is a bit mask: 3 prints both kinds, 2 prints debug lines only.
  if (level_ & kInfo) print("info", message);
}

void MyLogger::Infof(const char* format, ...) const {
  // Leaves before any formatting, so a muted line costs little.
  if (!(level_ & kInfo)) return;
  va_list args;
  va_start(args, format);
  std::string message = common::VFormat(format, args);
  va_end(args);
  print("info", message);
}

void MyLogger::Debug(std::string_view message) const {
  if (level_ & kDebug) print("debug", message);
}

void MyLogger::Debugf(const char* format, ...) const {
  if (!(level_ & kDebug)) return;
  va_list args;
  va_start(args, format);
  std::string message = common::VFormat(format, args);
  va_end(args);
  print("debug", message);
}

void MyLogger::print(std::string_view level, std::string_view message) const {
  if (logger_) {
    // The outer logger gets neither time nor level in the text; the level shows only in which
    // method is called.
    std::string text = "[" + prefix_ + "] " + std::string(message);
    if (level == "debug") {
      logger_->Debugf(text);
    } else {
      logger_->Infof(text);
    }
    return;
  }
  PrintLine(*out_, common::FormatLogStamp(std::chrono::system_clock::now()) + " [" + prefix_ + "][" + std::string(level) + "] " + std::string(message));
}

}  // namespace kyr::bridge
