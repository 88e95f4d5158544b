/*
 * Fills a buffer by repeating short reads, with one template serving both Reader and Stream.
 */
#include "engine/io/reader_writer.h"

namespace kyr::engine {
namespace {

template <typename Source>
asio::awaitable<Result<void>> readFull(Source& src, std::span<std::byte> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = co_await src.Read(buf.subspan(done));
    if (!n) {
      // If 4 bytes are wanted and the stream ends after 1, the message changes but the
      // end-of-stream code stays.
      if (done > 0 && IsEndOfStream(n.error())) co_return Fail("unexpected EOF", EndOfStreamCode());
      co_return Fail(n.error());
    }
    done += *n;
  }
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> ReadFull(Reader& r, std::span<std::byte> buf) { return readFull(r, buf); }
asio::awaitable<Result<void>> ReadFull(Stream& s, std::span<std::byte> buf) { return readFull(s, buf); }

}  // namespace kyr::engine
