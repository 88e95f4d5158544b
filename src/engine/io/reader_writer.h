// One-directional halves of a stream, for adaptors that wrap only one direction.
#pragma once

#include "engine/io/stream.h"

namespace kyr::engine {

class Reader {
 public:
  virtual ~Reader() = default;
  virtual asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) = 0;
  // Readers that hold nothing to release keep the default.
  virtual Result<void> Close() { return {}; }
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) = 0;
  virtual Result<void> Close() { return {}; }
};

// Presents one direction of a stream as a Reader or Writer; closing it leaves the stream open.
class StreamReader final : public Reader {
 public:
  explicit StreamReader(StreamPtr s) : s_(std::move(s)) {}
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override { return s_->Read(buf); }

 private:
  StreamPtr s_;
};

class StreamWriter final : public Writer {
 public:
  explicit StreamWriter(StreamPtr s) : s_(std::move(s)) {}
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override { return s_->Write(buf); }

 private:
  StreamPtr s_;
};

// Reads exactly buf.size() bytes. An end of stream before the first byte gives EndOfStream();
// one in the middle gives "unexpected EOF" (which is an end of stream too).
asio::awaitable<Result<void>> ReadFull(Reader& r, std::span<std::byte> buf);
asio::awaitable<Result<void>> ReadFull(Stream& s, std::span<std::byte> buf);

}  // namespace kyr::engine
