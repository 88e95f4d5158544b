/*
 * Lets a connection's first bytes be inspected and then read again. SniffReader appends what it
 * reads to the buffer of SharedConn, whose Read drains that buffer and then goes direct until
 * ResetBuf. Sniffing must finish before that switch, as bytes recorded later are not replayed.
 */
#include "engine/io/shared_conn.h"

#include <cstring>

namespace kyr::engine {

SharedConn::SharedConn(ConnPtr conn) : ForwardingConn(std::move(conn)) { buf_.reserve(1024); }

asio::awaitable<Result<std::size_t>> SharedConn::Read(std::span<std::byte> buf) {
  {
    std::lock_guard lock(mu_);
    if (!direct_) {
      std::size_t avail = buf_.size() - offset_;
      if (avail > 0) {
        std::size_t n = std::min(avail, buf.size());
        std::memcpy(buf.data(), buf_.data() + offset_, n);
        offset_ += n;
        co_return n;
      }
      // An empty read must not trigger the switch.
      if (buf.empty()) co_return 0;
      direct_ = true;
      // Swapping frees the memory, which clear() would keep.
      std::vector<std::byte>().swap(buf_);
      offset_ = 0;
    }
  }
  // Awaited after the lock is released, so mu_ is never held across a suspension.
  co_return co_await inner()->Read(buf);
}

void SharedConn::ResetBuf(std::span<const std::byte> bytes) {
  std::lock_guard lock(mu_);
  buf_.assign(bytes.begin(), bytes.end());
  offset_ = 0;
  direct_ = false;
}

asio::awaitable<Result<std::size_t>> SniffReader::Read(std::span<std::byte> buf) {
  auto n = co_await sc_->inner()->Read(buf);
  if (n && *n > 0) {
    std::lock_guard lock(sc_->mu_);
    sc_->buf_.insert(sc_->buf_.end(), buf.begin(), buf.begin() + *n);
  }
  co_return n;
}

std::pair<std::shared_ptr<SharedConn>, std::shared_ptr<SniffReader>> NewSharedConn(ConnPtr conn) {
  auto sc = std::make_shared<SharedConn>(std::move(conn));
  return {sc, std::make_shared<SniffReader>(sc)};
}

}  // namespace kyr::engine
