/*
 * Serves the stored prefix bytes first, then reads from the inner connection.
 */
#include "endpoint/http/conn_adaptors.h"

#include <algorithm>
#include <cstring>

namespace kyr::endpoint::http {

asio::awaitable<Result<std::size_t>> PrefixedConn::Read(std::span<std::byte> buf) {
  if (offset_ < prefix_.size()) {
    std::size_t n = std::min(buf.size(), prefix_.size() - offset_);
    std::memcpy(buf.data(), prefix_.data() + offset_, n);
    offset_ += n;
    // The swap frees the prefix's memory, which clear() would keep; later reads go straight to
    // inner_.
    if (offset_ == prefix_.size()) std::string().swap(prefix_), offset_ = 0;
    co_return n;
  }
  co_return co_await inner_->Read(buf);
}

}  // namespace kyr::endpoint::http
