/*
 * Turns a byte stream into checksummed snappy chunks and back, one chunk at a time. Read serves
 * what is left of the last decoded block, or calls fill for the next chunk, which lands directly
 * in the caller's buffer when it fits. Write cuts its input into blocks, compresses each and sends
 * it with its header in a single write. Reset must come before any I/O, since the constructors
 * leave the source and destination null; it also clears the error that otherwise fails every later
 * call.
 */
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
// Space in front of a block body: 10 identifier bytes, 4 of chunk header and 4 of checksum, 18 in
// all.
constexpr std::size_t kOutHeader = sizeof(kMagicChunk) + kChunkHeaderSize + kChecksumSize;

// Little-endian whatever the host order: the bytes ff 06 00 00 give 0x6ff, and shifting that right
// by 8 leaves the chunk length, 6.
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
  // fill gives 0 both for a chunk without data and for a block placed in decoded_. Only the second
  // moves end_ past begin_, so the loop goes on until there are bytes to hand out or an error.
  while (begin_ == end_) {
    auto direct = co_await fill(buf);
    if (!direct) {
      err_ = direct.error();
      co_return Fail(*err_);
    }
    if (*direct > 0) co_return *direct;
  }
  std::size_t n = std::min(buf.size(), end_ - begin_);
  std::memcpy(buf.data(), decoded_.get() + begin_, n);
  begin_ += n;
  // A drained block gives its memory back: idle connections hold no codec buffers.
  if (begin_ == end_) decoded_.reset();
  co_return n;
}

// Reads the next chunk. A block that fits `buf` is decoded straight into it (the count is
// given back); a larger one goes to decoded_, to be read out in parts; other chunks give 0.
asio::awaitable<Result<std::size_t>> SnappyReader::fill(std::span<std::byte> buf) {
  std::byte header[kChunkHeaderSize];
  if (auto ok = co_await ReadFull(*src_, header); !ok) {
    // A header cut short is corruption, while an end of stream between two chunks is passed on as
    // the normal end.
    if (ok.error().Text() == "unexpected EOF") co_return Fail(SnappyCorrupt());
    co_return Fail(ok.error());
  }
  auto type = std::to_integer<std::uint8_t>(header[0]);
  std::size_t len = load32(header) >> 8;
  // The 24-bit length could claim nearly 16 MiB, so it is bounded before any buffer is sized from
  // it.
  if (len > kSnappyMaxChunkBody) co_return Fail(SnappyCorrupt());
  if (!read_header_ && type != kChunkStreamIdentifier) co_return Fail(SnappyCorrupt());
  auto readBody = [this](std::span<std::byte> body) -> asio::awaitable<Result<void>> {
    auto ok = co_await ReadFull(*src_, body);
    if (!ok && IsEndOfStream(ok.error())) co_return Fail(SnappyCorrupt());
    co_return ok;
  };
  // Where a block of `n` bytes is decoded to.
  auto target = [&](std::size_t n) -> std::span<std::byte> {
    if (n <= buf.size()) return buf.first(n);
    // fill runs only once the previous block is drained, so replacing it loses nothing. begin_ and
    // end_ stay equal until accept has checked the new block.
    decoded_ = std::make_unique_for_overwrite<std::byte[]>(n);
    return {decoded_.get(), n};
  };
  // Checks a decoded block; gives the bytes that went straight to the caller.
  auto accept = [&](std::span<const std::byte> block, std::uint32_t want) -> Result<std::size_t> {
    // The checksum covers the uncompressed bytes, so it is checked after decoding. On a mismatch
    // the caller's buffer may already hold the block, but Read reports the error and no count.
    if (MaskedCrc32c(block) != want) return Fail(SnappyCorrupt());
    read_header_ = true;
    if (block.data() == buf.data()) return block.size();
    begin_ = 0;
    end_ = block.size();
    return 0;
  };
  switch (type) {
    case kChunkUncompressed: {
      if (len < kChecksumSize) co_return Fail(SnappyCorrupt());
      std::byte checksum[kChecksumSize];
      if (auto ok = co_await readBody(checksum); !ok) co_return Fail(ok.error());
      std::size_t n = len - kChecksumSize;
      // The general bound on len is looser than this one: a len of 70000 passes it, yet would mean
      // a block of 69996 bytes.
      if (n > kSnappyMaxBlockSize) co_return Fail(SnappyCorrupt());
      auto block = target(n);
      if (auto ok = co_await readBody(block); !ok) co_return Fail(ok.error());
      co_return accept(block, load32(checksum));
    }
    case kChunkCompressed: {
      if (len < kChecksumSize) co_return Fail(SnappyCorrupt());
      auto input = std::make_unique_for_overwrite<std::byte[]>(len);
      auto body = std::span(input.get(), len);
      if (auto ok = co_await readBody(body); !ok) co_return Fail(ok.error());
      auto data = body.subspan(kChecksumSize);
      auto* src = reinterpret_cast<const char*>(data.data());
      std::size_t n = 0;
      // The block states its own decoded size. It must be known and bounded before target picks
      // the destination, because RawUncompress writes that many bytes.
      if (!snappy::GetUncompressedLength(src, data.size(), &n) || n > kSnappyMaxBlockSize) {
        co_return Fail(SnappyCorrupt());
      }
      auto block = target(n);
      if (!snappy::RawUncompress(src, data.size(), reinterpret_cast<char*>(block.data()))) {
        co_return Fail(SnappyCorrupt());
      }
      co_return accept(block, load32(body.data()));
    }
    case kChunkStreamIdentifier: {
      // The terminating zero of kMagicBody is not counted, so len must be 6. A repeated identifier
      // later in the stream is accepted too.
      if (len != sizeof(kMagicBody) - 1) co_return Fail(SnappyCorrupt());
      std::byte magic[sizeof(kMagicBody) - 1];
      if (auto ok = co_await readBody(magic); !ok) co_return Fail(ok.error());
      if (std::memcmp(magic, kMagicBody, len) != 0) co_return Fail(SnappyCorrupt());
      read_header_ = true;
      co_return 0;
    }
    default: {
      // Reserved unskippable chunks cannot be understood; skippable ones and padding are skipped.
      if (type <= 0x7f) co_return Fail(SnappyUnsupported());
      (void)kChunkPadding;
      // The body has to be read even though it is dropped, or the next header would be taken from
      // the middle of this chunk.
      auto skipped = std::make_unique_for_overwrite<std::byte[]>(len);
      if (auto ok = co_await readBody(std::span(skipped.get(), len)); !ok) co_return Fail(ok.error());
      co_return 0;
    }
  }
}

SnappyWriter::SnappyWriter() = default;

void SnappyWriter::Reset(std::shared_ptr<Writer> dst) {
  dst_ = std::move(dst);
  wrote_header_ = false;
  err_.reset();
}

// The count returned is of input bytes, not framed ones. An empty buf sends nothing, not even the
// stream identifier.
asio::awaitable<Result<std::size_t>> SnappyWriter::Write(std::span<const std::byte> buf) {
  if (err_) co_return Fail(*err_);
  // Held only for this write, so an idle connection keeps no output buffer.
  const std::size_t block = std::min(kSnappyMaxBlockSize, buf.size());
  // Sized for the largest block of this call and its worst-case compressed form, so every pass of
  // the loop can reuse it.
  auto out = std::make_unique_for_overwrite<std::byte[]>(kOutHeader + snappy::MaxCompressedLength(block));
  std::size_t done = 0;
  while (done < buf.size()) {
    auto chunk = buf.subspan(done, std::min(kSnappyMaxBlockSize, buf.size() - done));
    // The identifier's slot is always reserved at the front. Later chunks start sending after it,
    // at offset 10; the first one starts at 0 and includes it.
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
      // For a 1000-byte block the limit is 875: a result of 875 bytes is dropped and the block
      // stored raw, 874 is kept.
      type = kChunkUncompressed;
      compressed = chunk.size();
      std::memcpy(body, chunk.data(), chunk.size());
    }
    std::uint32_t len = static_cast<std::uint32_t>(compressed + kChecksumSize);
    // The type takes the low byte and the length the upper three. A raw block of 100 bytes has len
    // 104 and the header 01 68 00 00.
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

// Closing works by setting the kept error, so a second Close fails, and a Close after a failed
// write returns that write's error.
Result<void> SnappyWriter::Close() {
  if (err_) return Fail(*err_);
  err_ = Error("snappy: Writer is closed");
  return {};
}

}  // namespace kyr::engine
