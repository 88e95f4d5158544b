/*
 * Wraps an Asio local socket so that Close can be called while a read or write is suspended on it.
 * Each operation raises its flag under the mutex, waits without holding it, then lowers the flag.
 * Close only marks the stream and shuts the socket down if an operation is pending, and the last
 * one to finish releases the descriptor.
 */
#include "endpoint/builtin_plugins/unix_stream.h"

#include <sys/un.h>

#include "engine/io/errors.h"

namespace kyr::endpoint::builtin_plugins {

asio::awaitable<Result<std::shared_ptr<UnixStream>>> UnixStream::Connect(std::string path) {
  auto ex = co_await asio::this_coro::executor;
  // The endpoint would throw for a path that does not fit the socket address.
  if (path.size() >= sizeof(sockaddr_un::sun_path))
    co_return Fail("dial unix " + path + ": " + asio::error::make_error_code(asio::error::name_too_long).message(),
                   engine::StdCode(asio::error::name_too_long));
  asio::local::stream_protocol::socket socket(ex);
  auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path), kUseTuple);
  if (ec) co_return Fail("dial unix " + path + ": " + ec.message(), engine::StdCode(ec));
  co_return std::shared_ptr<UnixStream>(new UnixStream(std::move(socket)));
}

UnixStream::~UnixStream() {
  boost::system::error_code ec;
  socket_.close(ec);
}

// Checks for closing and raises the flag under one lock, so Close either stops the operation here
// or sees it as pending.
Result<void> UnixStream::begin(bool& pending) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(engine::ClosedConnError());
  pending = true;
  return {};
}

asio::awaitable<Result<std::size_t>> UnixStream::Read(std::span<std::byte> buf) {
  // Keeps the stream alive while the coroutine is suspended, even if the caller drops its last
  // reference.
  auto self = shared_from_this();
  {
    std::lock_guard lock(mu_);
    // The end of the stream is remembered, so later reads skip the socket. After Close they fall
    // through to begin and get the closed error instead.
    if (read_eof_ && !closed_) co_return Fail(engine::EndOfStream());
  }
  if (auto ok = begin(reading_); !ok) co_return Fail(ok.error());
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kUseTuple);
  std::lock_guard lock(mu_);
  reading_ = false;
  if (closed_) closeIfIdle();
  // Bytes that did arrive are delivered even if Close came meanwhile. The closed test precedes the
  // eof test because Close's own shutdown also ends a read with eof.
  if (n > 0) co_return n;
  if (closed_) co_return Fail(engine::ClosedConnError());
  if (ec == asio::error::eof) {
    read_eof_ = true;
    co_return Fail(engine::EndOfStream());
  }
  co_return Fail(engine::StdCode(ec));
}

asio::awaitable<Result<std::size_t>> UnixStream::Write(std::span<const std::byte> buf) {
  auto self = shared_from_this();
  if (auto ok = begin(writing_); !ok) co_return Fail(ok.error());
  // Completes only when the whole buffer is sent or an error occurs; on error the partial count is
  // not reported.
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(buf.data(), buf.size()), kUseTuple);
  std::lock_guard lock(mu_);
  writing_ = false;
  if (closed_) closeIfIdle();
  if (!ec) co_return n;
  if (closed_) co_return Fail(engine::ClosedConnError());
  co_return Fail(engine::StdCode(ec));
}

Result<void> UnixStream::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  // Wakes pending operations (a read sees the end, a write fails) without touching the
  // descriptor's state in the reactor from this thread.
  boost::system::error_code ec;
  socket_.shutdown(asio::local::stream_protocol::socket::shutdown_both, ec);
  closeIfIdle();
  return {};
}

void UnixStream::closeIfIdle() {
  if (reading_ || writing_ || !socket_.is_open()) return;
  boost::system::error_code ec;
  socket_.close(ec);
}

}  // namespace kyr::endpoint::builtin_plugins
