// The byte streams and connections that every transport, wrapper and server composes.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "common/asio.h"
#include "common/result.h"

namespace kyr::engine {

// A duplex byte stream. At most one Read and one Write may be outstanding at a time (a reader
// coroutine and a writer coroutine may run concurrently); Close may be called from any thread,
// any number of times, and makes outstanding and later operations fail.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte into `buf` (a non-empty buffer). At the end of the stream it
  // fails with an error for which IsEndOfStream() is true.
  virtual asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) = 0;
  // Writes all of `buf` or fails.
  virtual asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) = 0;
  virtual Result<void> Close() = 0;
};

// A network address in its text form, as "tcp" + "127.0.0.1:80".
struct Addr {
  std::string network;
  std::string address;
  friend bool operator==(const Addr&, const Addr&) = default;
};

// A point in time after which pending and new I/O fails with a timeout; the default
// value means no deadline.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline{};

class Conn : public Stream {
 public:
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  virtual Result<void> SetDeadline(Deadline deadline) = 0;
  virtual Result<void> SetReadDeadline(Deadline deadline) = 0;
  virtual Result<void> SetWriteDeadline(Deadline deadline) = 0;
};

using StreamPtr = std::shared_ptr<Stream>;
using ConnPtr = std::shared_ptr<Conn>;

// The error every stream gives at a clean end of data.
// Asio's codes are Boost codes; Error keeps the standard form they convert to.
inline std::error_code EndOfStreamCode() { return boost::system::error_code(asio::error::eof); }
inline Error EndOfStream() { return Error("EOF", EndOfStreamCode()); }
inline bool IsEndOfStream(const Error& error) { return error.Code() == EndOfStreamCode(); }

}  // namespace kyr::engine
