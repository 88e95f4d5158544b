// The tunnel server's log on standard error: one line per frame it receives and per event,
//   tunnel recv <Kind> <body as sent on the wire>
//   tunnel <event text>
// so that people and tests can follow a session.
#pragma once

#include <mutex>
#include <ostream>
#include <string_view>

#include "engine/msg/message.h"

namespace kyr::devserver {

class TunnelLog {
 public:
  explicit TunnelLog(std::ostream& out) : out_(out) {}
  void Frame(const engine::msg::Message& message);
  void Event(std::string_view text);

 private:
  std::mutex mu_;
  std::ostream& out_;
};

// The record's name ("Login", "NewProxy", ...).
std::string_view MessageKind(const engine::msg::Message& message);

}  // namespace kyr::devserver
