// A connected pair of in-memory connections for tests: what one end writes, the other reads.
#pragma once

#include <cstddef>
#include <utility>

#include "engine/io/stream.h"

namespace kyr::test {

struct StreamPairOptions {
  // Bytes a direction buffers before writes wait for the reader.
  std::size_t capacity = 1 << 20;
};

// Both ends are full connections: deadlines work, Close of one end makes the other's reads
// see the end of the stream and its writes fail, and the closed end's own I/O fails.
std::pair<engine::ConnPtr, engine::ConnPtr> MakeStreamPair(const asio::any_io_executor& ex,
                                                           StreamPairOptions options = {});

}  // namespace kyr::test
