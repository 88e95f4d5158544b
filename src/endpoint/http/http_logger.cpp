/*
 * Turns raw log lines into trimmed messages with a prefix and hands them to a sink with a level.
 */
#include "endpoint/http/http_logger.h"

namespace kyr::endpoint::http {
namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = s.find_first_not_of(kSpace);
  // For a blank line `first` is npos, and substr would throw.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::size_t HTTPLogger::Write(std::string_view line) const {
  std::string message = "[HANDLER:" + prefix_ + "] ";
  message.append(trimSpace(line));
  if (!message.empty() && message.back() == '\n') message.pop_back();
  // Failed TLS handshakes are routine noise from scanners; keep them out of the normal log.
  Level level = message.find("http: TLS handshake error from") != std::string::npos ? Level::kDebug
                                                                                     : Level::kInfo;
  // Without a sink the message is dropped, yet its length, prefix included, is still returned.
  if (sink_) sink_(level, message);
  return message.size();
}

std::function<void(std::string_view)> HTTPLogger::AsErrorLog() const {
  // The copy lets the callable outlive this logger.
  return [logger = *this](std::string_view line) { logger.Write(line); };
}

}  // namespace kyr::endpoint::http
