#include "engine/io/buffer_pool.h"

#include <array>
#include <mutex>

namespace kyr::engine {
namespace {

// Lower bounds of the classes, largest first. The bulk buffers of 64 KiB and more have a class
// of their own, so that a request for 16 KiB (what every idle connection holds) never gets one.
constexpr std::array<std::size_t, 6> kClassFloor = {65536, 16384, 5120, 2048, 1024, 0};
// Enough for bursts of short-lived connections; more would only pin memory.
constexpr std::array<std::size_t, 6> kMaxPerClass = {32, 256, 256, 256, 256, 256};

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
  std::size_t c = classOf(buf.capacity());
  auto& list = lists()[c];
  std::lock_guard lock(list.mu);
  if (list.bufs.size() < kMaxPerClass[c]) list.bufs.push_back(std::move(buf));
}

}  // namespace kyr::engine
