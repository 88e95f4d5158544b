// Small helpers the proxy handshakes share.
#pragma once

#include <string>
#include <string_view>

#include "engine/io/stream.h"

namespace kyr::engine::net {

// Reads exactly buf.size() bytes; an end of stream before that is an error.
asio::awaitable<Result<void>> ReadFull(Stream& stream, std::span<std::byte> buf);
asio::awaitable<Result<void>> WriteAll(Stream& stream, std::string_view data);

// A connection that first gives `pending` (bytes a handshake read past its end) and then reads
// from `inner`; everything else goes to `inner`.
ConnPtr WithPendingBytes(ConnPtr inner, std::string pending);

}  // namespace kyr::engine::net
