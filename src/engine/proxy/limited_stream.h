// A stream whose reads and writes draw on a bandwidth limiter.
#pragma once

#include "engine/io/stream.h"
#include "engine/proxy/bandwidth_limiter.h"

namespace kyr::engine::proxy {

// Reads ask the inner stream for at most one burst and then pay for what arrived; writes go
// out in chunks of at most one burst, each paid before it is written, so no single call ever
// needs more tokens than the bucket holds. Closing closes the inner stream.
class LimitedStream final : public Stream {
 public:
  LimitedStream(StreamPtr inner, BandwidthLimiterPtr limiter) : inner_(std::move(inner)), limiter_(std::move(limiter)) {}

  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override;
  Result<void> Close() override { return inner_->Close(); }

 private:
  StreamPtr inner_;
  BandwidthLimiterPtr limiter_;
};

}  // namespace kyr::engine::proxy
