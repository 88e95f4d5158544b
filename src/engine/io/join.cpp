#include "engine/io/join.h"

#include "engine/io/buffer_pool.h"

namespace kyr::engine {
namespace {

constexpr std::size_t kCopyBufferSize = 16 * 1024;

asio::awaitable<std::int64_t> pipe(StreamPtr to, StreamPtr from) {
  Buffer buf = GetBuf(kCopyBufferSize);
  std::int64_t total = 0;
  for (;;) {
    auto n = co_await from->Read(buf);
    if (!n) break;
    auto w = co_await to->Write(std::span(buf).first(*n));
    if (!w) break;
    total += static_cast<std::int64_t>(*w);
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
