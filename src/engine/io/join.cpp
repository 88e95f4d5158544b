#include "engine/io/join.h"

#include "engine/io/buffer_pool.h"

namespace kyr::engine {
namespace {

// Each copy starts with a 16 KiB buffer, which is all an idle or chatty connection ever holds.
// A copy whose reads keep filling it is moving bulk data and switches to a larger buffer, which
// quarters the reads and writes per byte; it drops back once reads come in small again.
constexpr std::size_t kCopyBufferSize = 16 * 1024;
constexpr std::size_t kBulkCopyBufferSize = 64 * 1024;
constexpr int kSmallReadsBeforeShrinking = 8;

asio::awaitable<std::int64_t> pipe(StreamPtr to, StreamPtr from) {
  Buffer buf = GetBuf(kCopyBufferSize);
  int small_reads = 0;
  std::int64_t total = 0;
  for (;;) {
    auto n = co_await from->Read(buf);
    if (!n) break;
    auto w = co_await to->Write(std::span(buf).first(*n));
    if (!w) break;
    total += static_cast<std::int64_t>(*w);
    std::size_t want = buf.size();
    if (*n == buf.size()) {
      small_reads = 0;
      want = kBulkCopyBufferSize;
    } else if (buf.size() > kCopyBufferSize && *n < kCopyBufferSize && ++small_reads >= kSmallReadsBeforeShrinking) {
      small_reads = 0;
      want = kCopyBufferSize;
    }
    if (want != buf.size()) {
      PutBuf(std::move(buf));
      buf = GetBuf(want);
    }
  }
  PutBuf(std::move(buf));
  (void)to->Close();
  (void)from->Close();
  co_return total;
}

}  // namespace

asio::awaitable<std::pair<std::int64_t, std::int64_t>> Join(StreamPtr c1, StreamPtr c2) {
  using namespace asio::experimental::awaitable_operators;
  auto [in, out] = co_await (pipe(c1, c2) && pipe(c2, c1));
  co_return std::pair{in, out};
}

}  // namespace kyr::engine
