// Copies two streams into each other until either side ends.
#pragma once

#include <cstdint>
#include <utility>

#include "engine/io/stream.h"

namespace kyr::engine {

// Runs both copies at once; when one ends (end of stream or any error on either side) it
// closes both streams so that the other ends too. Gives the bytes copied from c2 into c1,
// then those copied from c1 into c2. Copy errors are not reported.
asio::awaitable<std::pair<std::int64_t, std::int64_t>> Join(StreamPtr c1, StreamPtr c2);

}  // namespace kyr::engine
