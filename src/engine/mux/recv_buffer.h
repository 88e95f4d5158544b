// The bytes a stream has received and its reader has not taken yet: a ring that grows by
// doubling, so a lagging reader costs no moves of the unread bytes.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>

namespace kyr::engine::mux {

// Not synchronised. One filler calls Reserve, Free and Commit; the reader calls Take. Taking
// while the filler writes into the regions Free gave is safe (they are disjoint) as long as
// nothing else runs concurrently.
class RecvBuffer {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return cap_; }

  // Makes room for `len` more bytes, growing to at most max(limit, size() + len).
  void Reserve(std::size_t len, std::size_t limit);
  // The free space for the next `len` bytes (Reserve'd before), in order: one or two regions.
  std::array<std::span<std::byte>, 2> Free(std::size_t len);
  // The next `len` bytes of the free space now hold data.
  void Commit(std::size_t len) { size_ += len; }
  // Moves up to dst.size() bytes out; gives how many.
  std::size_t Take(std::span<std::byte> dst);
  // Puts bytes taken earlier back in front of the unread ones, growing as Reserve does. Only
  // while the filler holds no regions from Free.
  void PutBack(std::span<const std::byte> data, std::size_t limit);
  // Forgets the unread bytes.
  void Drop();

 private:
  std::size_t tail() const { return cap_ == 0 ? 0 : (head_ + size_) % cap_; }

  std::unique_ptr<std::byte[]> data_;
  std::size_t cap_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace kyr::engine::mux
