// A KCP session as a connection: the protocol core and its error correction over a UDP
// socket, on the shared event loop. Sessions keep no timer of their own: the flush schedule of
// all sessions of an event loop is one timer (UpdateScheduler), and a session with nothing in
// flight is not scheduled at all.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "common/asio.h"
#include "engine/io/stream.h"
#include "engine/net/kcp/fec.h"
#include "engine/net/kcp/kcp_core.h"
#include "engine/net/kcp/kcp_settings.h"

namespace kyr::engine::kcp {

using UdpEndpoint = asio::ip::udp::endpoint;
class KcpConn;

// Where a session's datagrams go: its own socket, or a listener's shared one.
class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  // Sends without waiting; a datagram the socket cannot take now is dropped (KCP resends).
  virtual void Send(std::span<const std::byte> datagram, const UdpEndpoint& to) = 0;
  virtual UdpEndpoint LocalEndpoint() const = 0;
  // `session` is closing: a listener forgets it, an owned socket is closed.
  virtual void Detach(const UdpEndpoint& remote, const KcpConn* session) = 0;
};

struct KcpConnStats {
  std::uint64_t datagrams_in = 0;
  std::uint64_t datagrams_out = 0;
  std::uint64_t datagrams_dropped = 0;  // malformed, of another conversation, or refused
  FecStats fec;
  Kcp::Stats kcp;
};

class KcpConn final : public Conn, public std::enable_shared_from_this<KcpConn> {
 public:
  // A session that reads and owns `socket` (bound; connected to `remote` when `connected`).
  static Result<std::shared_ptr<KcpConn>> OverSocket(asio::ip::udp::socket socket, bool connected,
                                                     const UdpEndpoint& remote, const KcpSettings& settings);
  // A session fed by a listener through InputDatagram, sending through `sink`.
  static std::shared_ptr<KcpConn> ForListener(asio::any_io_executor executor, std::shared_ptr<DatagramSink> sink,
                                              const UdpEndpoint& remote, std::uint32_t conv,
                                              const KcpSettings& settings);
  ~KcpConn() override;

  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override;
  Result<void> Close() override;
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  Result<void> SetDeadline(Deadline deadline) override;
  Result<void> SetReadDeadline(Deadline deadline) override;
  Result<void> SetWriteDeadline(Deadline deadline) override;

  // One received datagram, FEC header first when error correction is on.
  void InputDatagram(std::span<const std::byte> datagram);
  std::uint32_t Conv() const;
  KcpConnStats Stats() const;

  // For the scheduler, at the entry due at `due_ms`: flushes unless a different entry counts
  // now, and gives the due time of the next entry to make (0: none).
  std::uint32_t OnTick(std::uint32_t now_ms, std::uint32_t due_ms);

 private:
  struct Private;
  KcpConn(asio::any_io_executor executor, std::shared_ptr<DatagramSink> sink, const UdpEndpoint& remote,
          std::uint32_t conv, const KcpSettings& settings);
  std::unique_ptr<Private> p_;
};

// The millisecond clock all sessions share (wraps every 49 days, as KCP's does).
std::uint32_t NowMs();

}  // namespace kyr::engine::kcp
