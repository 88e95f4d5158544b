// A connection that replays bytes already read from it before reading on.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "engine/io/reader_writer.h"

namespace kyr::engine {

class SharedConn final : public Conn {
 public:
  explicit SharedConn(ConnPtr conn);

  // Delivers the replay buffer first (never mixed with fresh bytes in one read); once the
  // buffer has been read empty, reads go straight to the connection.
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override { return conn_->Write(buf); }
  Result<void> Close() override { return conn_->Close(); }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetDeadline(Deadline d) override { return conn_->SetDeadline(d); }
  Result<void> SetReadDeadline(Deadline d) override { return conn_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(Deadline d) override { return conn_->SetWriteDeadline(d); }

  // Replaces the bytes to replay.
  void ResetBuf(std::span<const std::byte> bytes);

 private:
  friend class SniffReader;
  ConnPtr conn_;
  std::mutex mu_;
  std::vector<std::byte> buf_;
  std::size_t offset_ = 0;
  bool direct_ = false;
};

// Reads from the connection underneath and records every byte it delivers for replay.
class SniffReader final : public Reader {
 public:
  explicit SniffReader(std::shared_ptr<SharedConn> sc) : sc_(std::move(sc)) {}
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override;

 private:
  std::shared_ptr<SharedConn> sc_;
};

// Gives the shared connection and the reader to peek through.
std::pair<std::shared_ptr<SharedConn>, std::shared_ptr<SniffReader>> NewSharedConn(ConnPtr conn);

}  // namespace kyr::engine
