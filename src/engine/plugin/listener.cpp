#include "engine/plugin/listener.h"

namespace kyr::engine::plugin {

Listener::Listener(asio::any_io_executor executor) : conns_(std::move(executor), kQueueSize) {}

std::optional<ConnPtr> Listener::takeLeftover() {
  std::lock_guard lock(mutex_);
  if (leftover_.empty()) return std::nullopt;
  ConnPtr conn = std::move(leftover_.front());
  leftover_.pop_front();
  return conn;
}

asio::awaitable<Result<ConnPtr>> Listener::Accept() {
  if (auto conn = takeLeftover()) co_return std::move(*conn);
  auto [ec, conn] = co_await conns_.async_receive(kUseTuple);
  if (!ec) co_return std::move(conn);
  if (auto left = takeLeftover()) co_return std::move(*left);
  bool closed;
  {
    std::lock_guard lock(mutex_);
    closed = closed_;
  }
  if (closed) co_return Fail("listener closed");
  co_return Fail(ec);
}

asio::awaitable<Result<void>> Listener::PutConn(ConnPtr conn) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return Fail("listener closed");
    if (conns_.try_send(boost::system::error_code{}, conn)) co_return Result<void>{};
  }
  // A send that starts after Close fails at once, as the channel is closed by then.
  auto [ec] = co_await conns_.async_send(boost::system::error_code{}, conn, kUseTuple);
  if (ec) co_return Fail("listener closed");
  co_return Result<void>{};
}

Result<void> Listener::Close() {
  std::lock_guard lock(mutex_);
  if (closed_) return {};
  closed_ = true;
  // Keep what is queued (and what waiting senders hold) for later Accept calls, then close:
  // waiting receivers wake with an error and find the leftovers.
  while (conns_.try_receive([this](boost::system::error_code, ConnPtr conn) { leftover_.push_back(std::move(conn)); })) {
  }
  conns_.close();
  return {};
}

}  // namespace kyr::engine::plugin
