/*
 * Turns received frames and events into single log lines. Each line is built before the lock is
 * taken and written whole under it, so lines from different threads do not mix.
 */
#include "devserver/tunnel_log.h"

#include <array>

#include "engine/msg/codec.h"

namespace kyr::devserver {

std::string_view MessageKind(const engine::msg::Message& message) {
  // In the order of the Message variant.
  static constexpr std::array<std::string_view, std::variant_size_v<engine::msg::Message>> kNames = {
      "Login",       "LoginResp",      "NewProxy",       "NewProxyResp",       "CloseProxy",
      "NewWorkConn", "ReqWorkConn",    "StartWorkConn",  "NewVisitorConn",     "NewVisitorConnResp",
      "Ping",        "Pong",           "UDPPacket",      "NatHoleVisitor",     "NatHoleClient",
      "NatHoleResp", "NatHoleClientDetectOK", "NatHoleSid"};
  // The variant index picks the name: 0 is "Login", 10 is "Ping". A new record type must get its
  // name at the same position, or later ones are mislabelled.
  return kNames[message.index()];
}

void TunnelLog::Frame(const engine::msg::Message& message) {
  std::string line = "tunnel recv " + std::string(MessageKind(message)) + " " + engine::msg::EncodeBody(message) + "\n";
  std::lock_guard lock(mu_);
  out_ << line << std::flush;
}

void TunnelLog::Event(std::string_view text) {
  std::string line = "tunnel " + std::string(text) + "\n";
  std::lock_guard lock(mu_);
  out_ << line << std::flush;
}

}  // namespace kyr::devserver
