// A Stream over fixed bytes for codec tests: hands out the input in reads of at most
// `chunk` bytes, then reports the end of the stream, and records every write separately.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/io/stream.h"

namespace kyr::engine::test {

class ScriptedStream : public Stream {
 public:
  explicit ScriptedStream(std::string input, std::size_t chunk = SIZE_MAX) : input_(std::move(input)), chunk_(chunk) {}

  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    if (zero_reads_) co_return std::size_t{0};
    if (offset_ == input_.size()) co_return Fail(EndOfStream());
    std::size_t n = std::min({buf.size(), chunk_, input_.size() - offset_});
    std::memcpy(buf.data(), input_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override {
    if (!write_error_.Text().empty()) co_return Fail(write_error_);
    writes_.emplace_back(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return buf.size();
  }
  Result<void> Close() override { return {}; }

  // Bytes handed out so far.
  std::size_t Consumed() const { return offset_; }
  const std::vector<std::string>& Writes() const { return writes_; }
  // A broken stream that "succeeds" with zero bytes on every read.
  void ReturnZeroReads() { zero_reads_ = true; }
  void FailWrites(Error error) { write_error_ = std::move(error); }

 private:
  std::string input_;
  std::size_t chunk_;
  std::size_t offset_ = 0;
  bool zero_reads_ = false;
  Error write_error_;
  std::vector<std::string> writes_;
};

}  // namespace kyr::engine::test
