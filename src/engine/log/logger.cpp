/*
 * Keeps a logger's bracketed prefixes under a mutex and puts them in front of each message.
 */
#include "engine/log/logger.h"

namespace kyr::engine::log {

Logger::Logger(const Logger& other) : output_(other.output_) {
  // Only the source needs locking, as no other thread can see the new object yet.
  std::lock_guard lock(other.mutex_);
  prefixes_ = other.prefixes_;
  prefix_string_ = other.prefix_string_;
}

void Logger::AppendPrefix(std::string prefix) {
  std::lock_guard lock(mutex_);
  // Has to precede the push_back, which moves from prefix.
  prefix_string_ += "[" + prefix + "] ";
  prefixes_.push_back(std::move(prefix));
}

void Logger::ResetPrefixes() {
  std::lock_guard lock(mutex_);
  prefixes_.clear();
  prefix_string_.clear();
}

std::string Logger::PrefixString() const {
  std::lock_guard lock(mutex_);
  return prefix_string_;
}

void Logger::Log(Level level, std::string_view message, std::source_location where) const {
  if (!Enabled(level)) return;
  output_->Write(level, where.file_name(), where.line(), PrefixString() + std::string(message));
}

}  // namespace kyr::engine::log
