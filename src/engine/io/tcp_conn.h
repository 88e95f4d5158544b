// A connection over a connected TCP socket.
#pragma once

#include <memory>
#include <mutex>

#include "engine/io/stream.h"

namespace kyr::engine {

// Read and Write may run concurrently (one of each); Close and the deadline setters may be
// called from any thread. A deadline that passes makes the pending and later operations of
// its direction fail with TimeoutError() until a new deadline is set.
class TcpConn final : public Conn, public std::enable_shared_from_this<TcpConn> {
 public:
  static std::shared_ptr<TcpConn> Make(asio::ip::tcp::socket socket);
  ~TcpConn() override;

  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override;
  // One system call takes many pieces (up to the system's limit of pieces per call).
  asio::awaitable<Result<std::size_t>> WriteGather(std::span<const std::span<const std::byte>> pieces) override;
  bool GathersWithoutCopy() const override { return true; }
  // One non-blocking system call.
  Result<std::size_t> ReadAvailable(std::span<const std::span<std::byte>> pieces) override;
  bool ReadsWithoutWaiting() const override { return true; }
  // One non-blocking system call.
  Result<std::size_t> WriteAvailable(std::span<const std::span<const std::byte>> pieces) override;
  bool WritesWithoutWaiting() const override { return true; }
  Result<void> Close() override;

  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  Result<void> SetDeadline(Deadline deadline) override;
  Result<void> SetReadDeadline(Deadline deadline) override;
  Result<void> SetWriteDeadline(Deadline deadline) override;

  // Whether a write the socket takes at once returns without a round through the reactor (the
  // default). A connection that reads an answer right after each write may do better without:
  // the round gives the peer time to answer before the read is tried.
  void SetInlineWrites(bool on) { inline_writes_ = on; }

  // For socket options (no-delay, keep-alive); not for I/O.
  asio::ip::tcp::socket& Socket() { return socket_; }

 private:
  struct Direction {
    explicit Direction(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    Deadline deadline = kNoDeadline;
    bool expired = false;
    bool pending = false;
    unsigned generation = 0;
  };

  explicit TcpConn(asio::ip::tcp::socket socket);
  Result<void> setDeadline(Direction& dir, Deadline deadline);
  void armTimer(Direction& dir);
  void onTimer(Direction& dir, unsigned generation);
  // Called under mu_ before and after each socket operation of a direction.
  Result<void> begin(Direction& dir);
  Result<void> end(Direction& dir, boost::system::error_code ec, bool& retry);
  void closeSocketIfIdle();
  // Writes all of `buffers`; consumes the span as it goes.
  asio::awaitable<Result<std::size_t>> writeAll(std::span<asio::const_buffer> buffers);

  asio::ip::tcp::socket socket_;
  Addr local_;
  Addr remote_;
  mutable std::mutex mu_;
  bool closed_ = false;
  bool read_eof_ = false;
  // The writer's own (one write runs at a time): how many more writes skip writing without
  // waiting.
  int inline_write_pause_ = 0;
  bool inline_writes_ = true;
  Direction read_;
  Direction write_;
};

}  // namespace kyr::engine
