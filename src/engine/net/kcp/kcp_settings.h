// The settings of one KCP session, with the two sets the tunnel uses.
#pragma once

#include <cstdint>

namespace kyr::engine::kcp {

struct KcpSettings {
  std::uint32_t conv = 0;  // 0: a random conversation id
  int data_shards = 10;
  int parity_shards = 3;
  bool stream_mode = true;
  // Written data waits for the next scheduled flush (at most one interval) instead of going
  // out at once, so small writes share datagrams.
  bool write_delay = true;
  int nodelay = 1;
  int interval_ms = 20;
  int resend = 2;
  int no_congestion_control = 1;
  int send_window = 128;
  int receive_window = 512;
  int mtu = 1350;
  bool ack_no_delay = false;
  int socket_read_buffer = 4 << 20;   // 0: left as the system set it
  int socket_write_buffer = 4 << 20;  // 0: left as the system set it

  // A session the dialler opens to a server.
  static KcpSettings Dialled() { return KcpSettings{}; }
  // A session over a UDP socket that hole punching has already opened.
  static KcpSettings OverPunchedSocket() {
    KcpSettings s;
    s.conv = 1;
    s.send_window = 1024;
    s.receive_window = 1024;
    s.socket_read_buffer = 0;
    s.socket_write_buffer = 0;
    return s;
  }
};

}  // namespace kyr::engine::kcp
