// The byte streams and connections that every transport, wrapper and server composes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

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

  // Writes the pieces in order, as Write would write them joined, and gives their total size.
  // Takes the place of Write (not one more outstanding write). This version joins them in a
  // bounded buffer, so a layer that frames each write (TLS records) still sees few large writes.
  virtual asio::awaitable<Result<std::size_t>> WriteGather(std::span<const std::span<const std::byte>> pieces);
  // True when WriteGather hands the pieces to the system without copying them: a caller that
  // would copy scattered data together before writing can lend it instead.
  virtual bool GathersWithoutCopy() const { return false; }

  // Reads into the pieces, in order, what has arrived already, without waiting; gives 0 when
  // nothing has. Takes the place of Read (not one more outstanding read). A stream that cannot
  // tell always gives 0, and callers wait in Read. At the end of the stream it fails as Read does.
  virtual Result<std::size_t> ReadAvailable(std::span<const std::span<std::byte>> pieces) {
    (void)pieces;
    return 0;
  }
  // True when ReadAvailable can read at all: callers may then read less ahead and leave the
  // rest for ReadAvailable into its final place.
  virtual bool ReadsWithoutWaiting() const { return false; }

  // Writes the start of the pieces, in order, as far as the stream takes them without waiting;
  // gives how many bytes went (possibly fewer than all, 0 when none could). Takes the place of
  // Write (not one more outstanding write). A stream that cannot write without waiting always
  // gives 0, and callers write the rest with Write or WriteGather.
  virtual Result<std::size_t> WriteAvailable(std::span<const std::span<const std::byte>> pieces) {
    (void)pieces;
    return 0;
  }
  // True when WriteAvailable can write at all: callers that would otherwise hand a small write
  // to another task may try it first.
  virtual bool WritesWithoutWaiting() const { return false; }
};

inline asio::awaitable<Result<std::size_t>> Stream::WriteGather(std::span<const std::span<const std::byte>> pieces) {
  if (pieces.size() == 1) co_return co_await Write(pieces[0]);
  constexpr std::size_t kChunk = 64 * 1024;
  std::size_t total = 0;
  for (auto p : pieces) total += p.size();
  std::vector<std::byte> chunk;
  chunk.reserve(std::min(total, kChunk));
  std::size_t written = 0;
  for (auto p : pieces) {
    while (!p.empty()) {
      std::size_t n = std::min(p.size(), kChunk - chunk.size());
      chunk.insert(chunk.end(), p.begin(), p.begin() + n);
      p = p.subspan(n);
      if (chunk.size() < kChunk && written + chunk.size() < total) continue;
      auto w = co_await Write(chunk);
      if (!w) co_return w;
      written += chunk.size();
      chunk.clear();
    }
  }
  co_return written;
}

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
