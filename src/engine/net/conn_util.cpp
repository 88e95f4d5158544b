#include "engine/net/conn_util.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace kyr::engine::net {
namespace {

class PendingBytesConn final : public Conn {
 public:
  PendingBytesConn(ConnPtr inner, std::string pending) : inner_(std::move(inner)), pending_(std::move(pending)) {}

  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    {
      std::lock_guard lock(mu_);
      if (offset_ < pending_.size()) {
        std::size_t n = std::min(buf.size(), pending_.size() - offset_);
        std::memcpy(buf.data(), pending_.data() + offset_, n);
        offset_ += n;
        if (offset_ == pending_.size()) std::string().swap(pending_), offset_ = 0;
        co_return n;
      }
    }
    co_return co_await inner_->Read(buf);
  }
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override {
    co_return co_await inner_->Write(buf);
  }
  Result<void> Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(Deadline d) override { return inner_->SetDeadline(d); }
  Result<void> SetReadDeadline(Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(Deadline d) override { return inner_->SetWriteDeadline(d); }

 private:
  ConnPtr inner_;
  std::mutex mu_;
  std::string pending_;
  std::size_t offset_ = 0;
};

}  // namespace

asio::awaitable<Result<void>> ReadFull(Stream& stream, std::span<std::byte> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = co_await stream.Read(buf.subspan(done));
    if (!n) {
      if (IsEndOfStream(n.error()) && done > 0) co_return Fail("unexpected EOF");
      co_return Fail(n.error());
    }
    done += *n;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> WriteAll(Stream& stream, std::string_view data) {
  auto n = co_await stream.Write(std::as_bytes(std::span(data.data(), data.size())));
  if (!n) co_return Fail(n.error());
  co_return Result<void>{};
}

ConnPtr WithPendingBytes(ConnPtr inner, std::string pending) {
  if (pending.empty()) return inner;
  return std::make_shared<PendingBytesConn>(std::move(inner), std::move(pending));
}

}  // namespace kyr::engine::net
