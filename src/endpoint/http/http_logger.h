// Turns the local HTTP servers' error log into agent log lines.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kyr::endpoint::http {

class HTTPLogger {
 public:
  enum class Level { kDebug, kInfo };
  using Sink = std::function<void(Level level, std::string_view message)>;

  // `prefix` names the server ("HTTP", "HTTPS_TLS", "END2END"); `sink` is the agent log.
  HTTPLogger(std::string prefix, Sink sink) : prefix_(std::move(prefix)), sink_(std::move(sink)) {}

  // Logs one line of the server's error log; returns the length of the logged message.
  std::size_t Write(std::string_view line) const;

  // An error_log callback for ServerOptions.
  std::function<void(std::string_view)> AsErrorLog() const;

 private:
  std::string prefix_;
  Sink sink_;
};

}  // namespace kyr::endpoint::http
