// Process-wide free lists of byte buffers by capacity class; a cache, never an owner.
#pragma once

#include <cstddef>
#include <vector>

namespace kyr::engine {

using Buffer = std::vector<std::byte>;

// A buffer of exactly `size` bytes, reused from the free list of the size's class when the
// buffer on top of that list is large enough.
Buffer GetBuf(std::size_t size);
// Files `buf` under the class of its capacity; any buffer is accepted (a full list drops it).
void PutBuf(Buffer buf);

}  // namespace kyr::engine
