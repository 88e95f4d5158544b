// A connection that replays bytes already read from it before reading on.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "engine/io/forwarding_conn.h"
#include "engine/io/reader_writer.h"

namespace kyr::engine {

class SharedConn final : public ForwardingConn {
 public:
  explicit SharedConn(ConnPtr conn);

  // Delivers the replay buffer first (never mixed with fresh bytes in one read); once the
  // buffer has been read empty, reads go straight to the connection.
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override;

  // Replaces the bytes to replay.
  void ResetBuf(std::span<const std::byte> bytes);

 private:
  friend class SniffReader;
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
