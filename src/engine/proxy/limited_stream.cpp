#include "engine/proxy/limited_stream.h"

#include <algorithm>

namespace kyr::engine::proxy {

asio::awaitable<Result<std::size_t>> LimitedStream::Read(std::span<std::byte> buf) {
  auto burst = static_cast<std::size_t>(limiter_->Burst());
  if (buf.size() > burst) buf = buf.first(burst);
  auto n = co_await inner_->Read(buf);
  if (!n) co_return n;
  auto paid = co_await limiter_->WaitN(static_cast<std::int64_t>(*n));
  // The bytes are already in the caller's buffer; the count is lost with the error, as a
  // failed wait only happens when the stream is being torn down.
  if (!paid) co_return Fail(paid.error());
  co_return n;
}

asio::awaitable<Result<std::size_t>> LimitedStream::Write(std::span<const std::byte> buf) {
  auto burst = static_cast<std::size_t>(limiter_->Burst());
  std::size_t written = 0;
  while (written < buf.size()) {
    auto chunk = buf.subspan(written, std::min(burst, buf.size() - written));
    auto paid = co_await limiter_->WaitN(static_cast<std::int64_t>(chunk.size()));
    if (!paid) co_return Fail(paid.error());
    auto n = co_await inner_->Write(chunk);
    if (!n) co_return Fail(n.error());
    written += *n;
  }
  co_return written;
}

}  // namespace kyr::engine::proxy
