#include "engine/mux/recv_buffer.h"

#include <algorithm>
#include <cstring>

namespace kyr::engine::mux {
namespace {

constexpr std::size_t kMinCapacity = 16 * 1024;

}  // namespace

void RecvBuffer::Reserve(std::size_t len, std::size_t limit) {
  if (size_ == 0) head_ = 0;  // an empty ring restarts at the front: one region per frame
  if (cap_ - size_ >= len) return;
  // Grow by doubling, up to the limit: small streams stay small.
  std::size_t cap = std::max(cap_ * 2, kMinCapacity);
  cap = std::max(cap, size_ + len);
  cap = std::min(cap, std::max(limit, size_ + len));
  auto fresh = std::make_unique_for_overwrite<std::byte[]>(cap);
  std::size_t n = Take(std::span(fresh.get(), size_));
  data_ = std::move(fresh);
  cap_ = cap;
  head_ = 0;
  size_ = n;
}

std::array<std::span<std::byte>, 2> RecvBuffer::Free(std::size_t len) {
  std::size_t at = tail();
  std::size_t first = std::min(len, cap_ - at);
  return {std::span(data_.get() + at, first), std::span(data_.get(), len - first)};
}

std::size_t RecvBuffer::Take(std::span<std::byte> dst) {
  std::size_t n = std::min(dst.size(), size_);
  std::size_t first = std::min(n, cap_ - head_);
  if (first) std::memcpy(dst.data(), data_.get() + head_, first);
  if (n > first) std::memcpy(dst.data() + first, data_.get(), n - first);
  if (cap_) head_ = (head_ + n) % cap_;
  size_ -= n;
  return n;
}

void RecvBuffer::PutBack(std::span<const std::byte> data, std::size_t limit) {
  if (data.empty()) return;
  Reserve(data.size(), limit);
  // The free space ends right before head_: step back into it.
  head_ = (head_ + cap_ - data.size()) % cap_;
  std::size_t first = std::min(data.size(), cap_ - head_);
  std::memcpy(data_.get() + head_, data.data(), first);
  if (data.size() > first) std::memcpy(data_.get(), data.data() + first, data.size() - first);
  size_ += data.size();
}

void RecvBuffer::Drop() {
  if (cap_) head_ = (head_ + size_) % cap_;
  size_ = 0;
}

}  // namespace kyr::engine::mux
