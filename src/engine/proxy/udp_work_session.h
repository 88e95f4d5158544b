// One work connection of a UDP proxy: a reader that queues the server's packets, a writer
// that sends queued packets and pings, a heartbeat, and the forwarder to the local service.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "engine/io/stream.h"
#include "engine/log/logger.h"
#include "engine/proxy/udp_forwarder.h"

namespace kyr::engine::proxy {

inline constexpr std::size_t kUdpQueueSize = 1024;
inline constexpr std::chrono::seconds kUdpHeartbeatInterval{30};

struct UdpSessionOptions {
  std::chrono::nanoseconds heartbeat_interval = kUdpHeartbeatInterval;
  std::chrono::nanoseconds socket_idle_timeout = kUdpSocketIdleTimeout;
};

class UdpWorkSession : public std::enable_shared_from_this<UdpWorkSession> {
 public:
  // `conn` is the work connection with its limiter, encryption and compression applied;
  // closing it closes the work connection.
  UdpWorkSession(const asio::any_io_executor& executor, std::shared_ptr<log::Logger> logger, ConnPtr conn,
                 UdpSessionOptions options);

  // Serves the session until it is closed: starts the reader, writer and heartbeat, then
  // runs the forwarder. When the reader or the writer ends, the whole session closes.
  asio::awaitable<void> Serve(asio::ip::udp::endpoint local_addr, std::size_t buf_size);

  // Closes the work connection and both queues, once; every task of the session then ends.
  void Close();

 private:
  static asio::awaitable<void> readLoop(std::shared_ptr<UdpWorkSession> self);
  static asio::awaitable<void> writeLoop(std::shared_ptr<UdpWorkSession> self);
  static asio::awaitable<void> heartbeatLoop(std::shared_ptr<UdpWorkSession> self);

  asio::any_io_executor executor_;
  std::shared_ptr<log::Logger> logger_;
  ConnPtr conn_;
  UdpSessionOptions options_;
  std::shared_ptr<UdpPacketChannel> read_ch_;
  std::shared_ptr<MessageChannel> send_ch_;
  // The heartbeat's timer lives on its own strand so Close can cancel it from any thread.
  asio::strand<asio::any_io_executor> heartbeat_strand_;
  std::shared_ptr<asio::steady_timer> heartbeat_timer_;
  std::atomic<bool> closed_{false};
};

}  // namespace kyr::engine::proxy
