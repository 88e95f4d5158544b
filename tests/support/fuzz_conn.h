// A connection for fuzz targets: its peer sends the fuzz input in pieces of varying sizes and
// then closes; what the code under test writes is counted and discarded.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "engine/io/errors.h"
#include "engine/io/stream.h"

namespace kyr::test {

class FuzzConn final : public engine::Conn {
 public:
  // Reads are at most `max_piece` bytes; their sizes cycle so that every framing element is
  // seen split at many places.
  FuzzConn(std::span<const std::uint8_t> input, std::size_t max_piece) : input_(input), max_piece_(max_piece) {}

  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    if (closed_) co_return Fail(engine::ClosedConnError());
    if (pos_ >= input_.size()) co_return Fail(engine::EndOfStream());
    std::size_t piece = 1 + (step_++ * 977) % max_piece_;
    std::size_t n = std::min({buf.size(), input_.size() - pos_, piece});
    std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override {
    if (closed_) co_return Fail(engine::ClosedConnError());
    written_ += buf.size();
    co_return buf.size();
  }
  Result<void> Close() override {
    closed_ = true;
    return {};
  }
  engine::Addr LocalAddr() const override { return {"fuzz", "local"}; }
  engine::Addr RemoteAddr() const override { return {"fuzz", "remote"}; }
  Result<void> SetDeadline(engine::Deadline) override { return {}; }
  Result<void> SetReadDeadline(engine::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(engine::Deadline) override { return {}; }

  std::size_t Written() const { return written_; }
  std::size_t Consumed() const { return pos_; }

 private:
  std::span<const std::uint8_t> input_;
  std::size_t max_piece_;
  std::size_t pos_ = 0;
  std::size_t step_ = 0;
  std::size_t written_ = 0;
  bool closed_ = false;
};

}  // namespace kyr::test
