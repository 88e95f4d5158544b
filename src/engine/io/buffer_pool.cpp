#include "engine/io/buffer_pool.h"

#include <array>
#include <mutex>

namespace kyr::engine {
namespace {

// Lower bounds of the classes, largest first.
constexpr std::array<std::size_t, 5> kClassFloor = {16384, 5120, 2048, 1024, 0};
// Enough for bursts of short-lived connections; more would only pin memory.
constexpr std::size_t kMaxPerClass = 256;

struct FreeList {
  std::mutex mu;
  std::vector<Buffer> bufs;
};

std::array<FreeList, kClassFloor.size()>& lists() {
  static std::array<FreeList, kClassFloor.size()> l;
  return l;
}

std::size_t classOf(std::size_t n) {
  std::size_t i = 0;
  while (n < kClassFloor[i]) ++i;
  return i;
}

}  // namespace

Buffer GetBuf(std::size_t size) {
  auto& list = lists()[classOf(size)];
  {
    std::lock_guard lock(list.mu);
    if (!list.bufs.empty() && list.bufs.back().capacity() >= size) {
      Buffer b = std::move(list.bufs.back());
      list.bufs.pop_back();
      b.resize(size);  // filed at full capacity, so this only shrinks
      return b;
    }
  }
  return Buffer(size);
}

void PutBuf(Buffer buf) {
  if (buf.capacity() == 0) return;
  buf.resize(buf.capacity());
  auto& list = lists()[classOf(buf.capacity())];
  std::lock_guard lock(list.mu);
  if (list.bufs.size() < kMaxPerClass) list.bufs.push_back(std::move(buf));
}

}  // namespace kyr::engine
