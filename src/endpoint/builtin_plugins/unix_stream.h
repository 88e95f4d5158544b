// A stream over a connected Unix-domain stream socket.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "engine/io/stream.h"

namespace kyr::endpoint::builtin_plugins {

// One Read and one Write may run at a time, from different threads; Close may come from any
// thread and ends both.
class UnixStream final : public engine::Stream, public std::enable_shared_from_this<UnixStream> {
 public:
  // Connects to the socket at `path`; errors read "dial unix <path>: <reason>".
  static asio::awaitable<Result<std::shared_ptr<UnixStream>>> Connect(std::string path);
  ~UnixStream() override;

  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override;
  Result<void> Close() override;

 private:
  explicit UnixStream(asio::local::stream_protocol::socket socket) : socket_(std::move(socket)) {}
  Result<void> begin(bool& pending);
  // Releases the descriptor once no operation uses it, so that a number the system reuses is
  // never touched by this stream.
  void closeIfIdle();

  asio::local::stream_protocol::socket socket_;
  std::mutex mu_;
  bool closed_ = false;
  bool read_eof_ = false;
  bool reading_ = false;
  bool writing_ = false;
};

}  // namespace kyr::endpoint::builtin_plugins
