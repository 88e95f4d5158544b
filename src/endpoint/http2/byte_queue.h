// A byte queue for one stream's body in one direction: appended at the back, taken from the
// front, its storage reused once drained.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>

namespace kyr::endpoint::http2 {

class ByteQueue {
 public:
  std::size_t Size() const { return data_.size() - head_; }
  bool Empty() const { return Size() == 0; }
  std::span<const char> Front() const { return {data_.data() + head_, Size()}; }

  void Append(std::span<const char> bytes) {
    // Taken bytes at the front are dropped once they are the larger part, so the storage
    // never grows past twice what is queued.
    if (head_ > 0 && head_ >= data_.size() / 2) {
      data_.erase(0, head_);
      head_ = 0;
    }
    data_.append(bytes.data(), bytes.size());
  }
  // Copies up to `out.size()` bytes from the front and takes them; gives how many.
  std::size_t Take(std::span<char> out) {
    std::size_t n = std::min(out.size(), Size());
    std::memcpy(out.data(), data_.data() + head_, n);
    Drop(n);
    return n;
  }
  void Drop(std::size_t n) {
    head_ += n;
    if (head_ == data_.size()) Clear();
  }
  void Clear() {
    data_.clear();
    head_ = 0;
  }

 private:
  std::string data_;
  std::size_t head_ = 0;
};

}  // namespace kyr::endpoint::http2
