// A UDP socket that receives in batches (one system call for many datagrams) on its own
// strand and sends from any thread without waiting.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>

#include "engine/net/kcp/kcp_conn.h"

namespace kyr::engine::kcp {

class DatagramSocket : public std::enable_shared_from_this<DatagramSocket> {
 public:
  // Gets each received datagram and its sender; gives false to stop receiving.
  using Handler = std::function<bool(std::span<const std::byte> datagram, const UdpEndpoint& from)>;

  // Buffer sizes of 0 leave the system's.
  static Result<std::shared_ptr<DatagramSocket>> Make(asio::ip::udp::socket socket, bool connected, int read_buffer,
                                                      int write_buffer);
  ~DatagramSocket();

  void Start(Handler handler);
  // Drops the datagram when the socket cannot take it now, or after Close.
  void Send(std::span<const std::byte> datagram, const UdpEndpoint& to);
  UdpEndpoint LocalEndpoint() const { return local_; }
  void Close();

  struct Counters {
    std::uint64_t send_failures = 0;
    std::uint64_t truncated = 0;
  };
  Counters GetCounters() const;

 private:
  DatagramSocket(asio::ip::udp::socket socket, bool connected);
  static asio::awaitable<void> receiveLoop(std::shared_ptr<DatagramSocket> self, Handler handler);

  asio::strand<asio::any_io_executor> strand_;
  asio::ip::udp::socket socket_;
  const bool connected_;
  UdpEndpoint local_;
  // Senders share it; closing takes it alone, so no send ever reaches a reused descriptor.
  mutable std::shared_mutex fd_mu_;
  bool closed_ = false;
  std::atomic<std::uint64_t> send_failures_{0};
  std::atomic<std::uint64_t> truncated_{0};
};

// The socket of one session: dialled, or opened by hole punching.
class OwnedDatagramSocket final : public DatagramSink {
 public:
  static Result<std::shared_ptr<OwnedDatagramSocket>> Make(asio::ip::udp::socket socket, bool connected,
                                                           const KcpSettings& settings);
  void Start(DatagramSocket::Handler handler) { socket_->Start(std::move(handler)); }
  void Send(std::span<const std::byte> datagram, const UdpEndpoint& to) override { socket_->Send(datagram, to); }
  UdpEndpoint LocalEndpoint() const override { return socket_->LocalEndpoint(); }
  void Detach(const UdpEndpoint&, const KcpConn*) override { socket_->Close(); }

 private:
  explicit OwnedDatagramSocket(std::shared_ptr<DatagramSocket> socket) : socket_(std::move(socket)) {}
  std::shared_ptr<DatagramSocket> socket_;
};

}  // namespace kyr::engine::kcp
