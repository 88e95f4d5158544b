// The snappy framing format: a stream identifier chunk, then checksummed chunks of at most
// 65536 uncompressed bytes each, stored compressed or as they are.
#pragma once

#include <memory>
#include <vector>

#include "engine/io/reader_writer.h"

namespace kyr::engine {

inline constexpr std::size_t kSnappyMaxBlockSize = 65536;
// Largest body of a chunk: the worst-case compressed block plus its 4-byte checksum.
inline constexpr std::size_t kSnappyMaxChunkBody = 76490 + 4;

// Decodes a framed snappy stream. Errors are kept: every later read repeats the first one.
class SnappyReader final : public Reader {
 public:
  SnappyReader();
  // Binds the codec to a new source and clears its state, for reuse from a pool.
  void Reset(std::shared_ptr<Reader> src);
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override;

 private:
  asio::awaitable<Result<std::size_t>> fill(std::span<std::byte> buf);

  std::shared_ptr<Reader> src_;
  std::unique_ptr<std::byte[]> decoded_;  // the current block while it is being read out
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool read_header_ = false;
  std::optional<Error> err_;
};

// Encodes each write at once into chunks (no buffering, so interactive traffic needs no
// flush). Close refuses later writes; it does not close the destination.
class SnappyWriter final : public Writer {
 public:
  SnappyWriter();
  void Reset(std::shared_ptr<Writer> dst);
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override;
  Result<void> Close() override;

 private:
  std::shared_ptr<Writer> dst_;
  bool wrote_header_ = false;
  std::optional<Error> err_;
};

Error SnappyCorrupt();
Error SnappyUnsupported();

}  // namespace kyr::engine
