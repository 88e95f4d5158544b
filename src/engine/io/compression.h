// Snappy-framed compression of a stream, with pooled codecs.
#pragma once

#include <memory>

#include "engine/io/read_write_closer.h"
#include "engine/io/snappy_framing.h"

namespace kyr::engine {

// Take a pooled (or new) codec bound to `s`, with its state cleared. The codec goes back to
// its pool when the last reference to it is dropped, so a read or write still in flight on a
// closed stream never shares it with a new owner.
std::shared_ptr<SnappyReader> GetSnappyReader(std::shared_ptr<Reader> s);
std::shared_ptr<SnappyWriter> GetSnappyWriter(std::shared_ptr<Writer> s);

// Reads decompress and writes compress; closing closes `s`.
std::shared_ptr<ReadWriteCloser> WithCompression(StreamPtr s);

}  // namespace kyr::engine
