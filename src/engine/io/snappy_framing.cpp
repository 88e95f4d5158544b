#include "engine/io/snappy_framing.h"

#include <snappy.h>

#include <cstring>

#include "engine/io/crc32c.h"

namespace kyr::engine {
namespace {

constexpr std::uint8_t kChunkCompressed = 0x00;
constexpr std::uint8_t kChunkUncompressed = 0x01;
constexpr std::uint8_t kChunkPadding = 0xfe;
constexpr std::uint8_t kChunkStreamIdentifier = 0xff;
constexpr char kMagicBody[] = "sNaPpY";
constexpr unsigned char kMagicChunk[] = {0xff, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'};
constexpr std::size_t kChecksumSize = 4;
constexpr std::size_t kChunkHeaderSize = 4;
constexpr std::size_t kOutHeader = sizeof(kMagicChunk) + kChunkHeaderSize + kChecksumSize;

std::uint32_t load32(const std::byte* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
void store32(std::byte* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::byte(v >> (8 * i));
}

}  // namespace

Error SnappyCorrupt() { return Error("snappy: corrupt input"); }
Error SnappyUnsupported() { return Error("snappy: unsupported input"); }

SnappyReader::SnappyReader() = default;

void SnappyReader::Reset(std::shared_ptr<Reader> src) {
  src_ = std::move(src);
  decoded_.reset();
  begin_ = end_ = 0;
  read_header_ = false;
  err_.reset();
}

asio::awaitable<Result<std::size_t>> SnappyReader::Read(std::span<std::byte> buf) {
  if (err_) co_return Fail(*err_);
  while (begin_ == end_) {
    if (auto ok = co_await fill(); !ok) {
      err_ = ok.error();
      co_return Fail(*err_);
    }
  }
  std::size_t n = std::min(buf.size(), end_ - begin_);
  std::memcpy(buf.data(), decoded_.get() + begin_, n);
  begin_ += n;
  // A drained block gives its memory back: idle connections hold no codec buffers.
  if (begin_ == end_) decoded_.reset();
  co_return n;
}

// Reads chunks until one yields data (which may be none, for an empty block) or fails.
asio::awaitable<Result<void>> SnappyReader::fill() {
  std::byte header[kChunkHeaderSize];
  if (auto ok = co_await ReadFull(*src_, header); !ok) {
    if (ok.error().Text() == "unexpected EOF") co_return Fail(SnappyCorrupt());
    co_return Fail(ok.error());
  }
  auto type = std::to_integer<std::uint8_t>(header[0]);
  std::size_t len = load32(header) >> 8;
  if (len > kSnappyMaxChunkBody) co_return Fail(SnappyCorrupt());
  if (!read_header_ && type != kChunkStreamIdentifier) co_return Fail(SnappyCorrupt());
  auto input = std::make_unique_for_overwrite<std::byte[]>(len);
  auto body = std::span(input.get(), len);
  auto readBody = [&]() -> asio::awaitable<Result<void>> {
    auto ok = co_await ReadFull(*src_, body);
    if (!ok && IsEndOfStream(ok.error())) co_return Fail(SnappyCorrupt());
    co_return ok;
  };
  switch (type) {
    case kChunkCompressed:
    case kChunkUncompressed: {
      if (len < kChecksumSize) co_return Fail(SnappyCorrupt());
      if (auto ok = co_await readBody(); !ok) co_return ok;
      std::uint32_t want = load32(body.data());
      auto data = body.subspan(kChecksumSize);
      std::size_t n = data.size();
      auto* src = reinterpret_cast<const char*>(data.data());
      if (type == kChunkCompressed && !snappy::GetUncompressedLength(src, data.size(), &n)) {
        co_return Fail(SnappyCorrupt());
      }
      if (n > kSnappyMaxBlockSize) co_return Fail(SnappyCorrupt());
      decoded_ = std::make_unique_for_overwrite<std::byte[]>(n);
      if (type == kChunkCompressed) {
        if (!snappy::RawUncompress(src, data.size(), reinterpret_cast<char*>(decoded_.get()))) {
          co_return Fail(SnappyCorrupt());
        }
      } else {
        std::memcpy(decoded_.get(), data.data(), n);
      }
      if (MaskedCrc32c(std::span(decoded_.get(), n)) != want) co_return Fail(SnappyCorrupt());
      begin_ = 0;
      end_ = n;
      read_header_ = true;
      co_return Result<void>{};
    }
    case kChunkStreamIdentifier:
      if (len != sizeof(kMagicBody) - 1) co_return Fail(SnappyCorrupt());
      if (auto ok = co_await readBody(); !ok) co_return ok;
      if (std::memcmp(body.data(), kMagicBody, len) != 0) co_return Fail(SnappyCorrupt());
      read_header_ = true;
      co_return Result<void>{};
    default:
      // Reserved unskippable chunks cannot be understood; skippable ones and padding are skipped.
      if (type <= 0x7f) co_return Fail(SnappyUnsupported());
      (void)kChunkPadding;
      if (auto ok = co_await readBody(); !ok) co_return ok;
      co_return Result<void>{};
  }
}

SnappyWriter::SnappyWriter() = default;

void SnappyWriter::Reset(std::shared_ptr<Writer> dst) {
  dst_ = std::move(dst);
  wrote_header_ = false;
  err_.reset();
}

asio::awaitable<Result<std::size_t>> SnappyWriter::Write(std::span<const std::byte> buf) {
  if (err_) co_return Fail(*err_);
  // Held only for this write, so an idle connection keeps no output buffer.
  const std::size_t block = std::min(kSnappyMaxBlockSize, buf.size());
  auto out = std::make_unique_for_overwrite<std::byte[]>(kOutHeader + snappy::MaxCompressedLength(block));
  std::size_t done = 0;
  while (done < buf.size()) {
    auto chunk = buf.subspan(done, std::min(kSnappyMaxBlockSize, buf.size() - done));
    std::size_t start = sizeof(kMagicChunk);
    if (!wrote_header_) {
      wrote_header_ = true;
      std::memcpy(out.get(), kMagicChunk, sizeof(kMagicChunk));
      start = 0;
    }
    std::byte* header = out.get() + sizeof(kMagicChunk);
    std::byte* body = header + kChunkHeaderSize + kChecksumSize;
    std::size_t compressed = 0;
    snappy::RawCompress(reinterpret_cast<const char*>(chunk.data()), chunk.size(),
                        reinterpret_cast<char*>(body), &compressed);
    std::uint8_t type = kChunkCompressed;
    // Keep the block as it is unless compression saves at least an eighth.
    if (compressed >= chunk.size() - chunk.size() / 8) {
      type = kChunkUncompressed;
      compressed = chunk.size();
      std::memcpy(body, chunk.data(), chunk.size());
    }
    std::uint32_t len = static_cast<std::uint32_t>(compressed + kChecksumSize);
    store32(header, std::uint32_t(type) | len << 8);
    store32(header + kChunkHeaderSize, MaskedCrc32c(chunk));
    std::size_t total = kChunkHeaderSize + kChecksumSize + compressed + (sizeof(kMagicChunk) - start);
    auto w = co_await dst_->Write(std::span<const std::byte>(out.get() + start, total));
    if (!w) {
      err_ = w.error();
      co_return Fail(*err_);
    }
    done += chunk.size();
  }
  co_return done;
}

Result<void> SnappyWriter::Close() {
  if (err_) return Fail(*err_);
  err_ = Error("snappy: Writer is closed");
  return {};
}

}  // namespace kyr::engine
