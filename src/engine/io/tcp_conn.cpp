#include "engine/io/tcp_conn.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <limits>
#include <type_traits>
#include <vector>

#include "engine/io/errors.h"

namespace kyr::engine {
namespace {

Addr toAddr(const asio::ip::tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return Addr{"tcp", host + ":" + std::to_string(ep.port())};
}

// A timer that fires while the operation is being started cannot cancel it yet; it retries
// after this delay until the operation has ended.
constexpr auto kCancelRetry = std::chrono::milliseconds(2);

// Asio's own condition ends each system call at 64 KiB; the socket may take more at once.
struct TransferAll {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

// Drops the first `n` bytes of `buffers`.
void consume(std::span<asio::const_buffer>& buffers, std::size_t n) {
  while (!buffers.empty() && n >= buffers.front().size()) {
    n -= buffers.front().size();
    buffers = buffers.subspan(1);
  }
  if (n > 0) buffers.front() += n;
}

// The non-empty pieces, in order, as the system's scatter/gather list (as many as fit); gives
// how many entries were filled.
template <typename Byte, std::size_t N>
std::size_t toIovecs(std::span<const std::span<Byte>> pieces, std::array<iovec, N>& iov) {
  std::size_t count = 0;
  for (auto p : pieces) {
    if (count == N) break;
    if (!p.empty()) iov[count++] = iovec{const_cast<std::remove_const_t<Byte>*>(p.data()), p.size()};
  }
  return count;
}

// After a write that found the socket's buffer full, this many writes skip the attempt to write
// without waiting.
constexpr int kWritesAfterFullBuffer = 16;
// WriteAvailable takes at most this many pieces per call.
constexpr std::size_t kMaxInlinePieces = 64;

}  // namespace

std::shared_ptr<TcpConn> TcpConn::Make(asio::ip::tcp::socket socket) {
  return std::shared_ptr<TcpConn>(new TcpConn(std::move(socket)));
}

TcpConn::TcpConn(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), read_(socket_.get_executor()), write_(socket_.get_executor()) {
  boost::system::error_code ec;
  if (auto ep = socket_.local_endpoint(ec); !ec) local_ = toAddr(ep);
  if (auto ep = socket_.remote_endpoint(ec); !ec) remote_ = toAddr(ep);
}

TcpConn::~TcpConn() {
  boost::system::error_code ec;
  socket_.close(ec);
}

Result<void> TcpConn::begin(Direction& dir) {
  if (closed_) return Fail(ClosedConnError());
  if (dir.expired) return Fail(TimeoutError());
  if (&dir == &read_ && read_eof_) return Fail(EndOfStream());
  dir.pending = true;
  return {};
}

Result<void> TcpConn::end(Direction& dir, boost::system::error_code ec, bool& retry) {
  dir.pending = false;
  retry = false;
  if (closed_) {
    closeSocketIfIdle();
    if (ec) return Fail(ClosedConnError());
  }
  if (ec == asio::error::operation_aborted) {
    if (dir.expired) return Fail(TimeoutError());
    // Cancelled for the other direction's deadline: this one goes on.
    retry = true;
    return {};
  }
  if (ec == asio::error::eof) {
    // Asio waits for a new readiness edge after a drained read, which never comes after the
    // peer's FIN: later reads must answer from this flag.
    if (&dir == &read_) read_eof_ = true;
    return Fail(EndOfStream());
  }
  if (ec) return Fail(ec);
  return {};
}

asio::awaitable<Result<std::size_t>> TcpConn::Read(std::span<std::byte> buf) {
  auto self = shared_from_this();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (auto ok = begin(read_); !ok) co_return Fail(ok.error());
    }
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kUseTuple);
    bool retry = false;
    std::lock_guard lock(mu_);
    auto ok = end(read_, ec, retry);
    if (n > 0) co_return n;  // bytes read are delivered even when an error came with them
    if (!ok) co_return Fail(ok.error());
    if (!retry) co_return n;
  }
}

Result<std::size_t> TcpConn::ReadAvailable(std::span<const std::span<std::byte>> pieces) {
  std::array<iovec, 8> iov;
  std::size_t count = toIovecs(pieces, iov);
  if (count == 0) return 0;
  {
    std::lock_guard lock(mu_);
    if (auto ok = begin(read_); !ok) return Fail(ok.error());
  }
  // Marked pending meanwhile, so that a concurrent Close leaves the descriptor open.
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  ssize_t n = ::recvmsg(socket_.native_handle(), &msg, MSG_DONTWAIT);
  int err = errno;
  std::lock_guard lock(mu_);
  read_.pending = false;
  if (closed_) closeSocketIfIdle();
  if (n > 0) return static_cast<std::size_t>(n);
  if (closed_) return Fail(ClosedConnError());
  if (n == 0) {
    read_eof_ = true;
    return Fail(EndOfStream());
  }
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return 0;
  return Fail(boost::system::error_code(err, boost::system::system_category()));
}

Result<std::size_t> TcpConn::WriteAvailable(std::span<const std::span<const std::byte>> pieces) {
  std::array<iovec, kMaxInlinePieces> iov;
  std::size_t count = toIovecs(pieces, iov);
  if (count == 0) return 0;
  {
    std::lock_guard lock(mu_);
    if (auto ok = begin(write_); !ok) return Fail(ok.error());
  }
  // Marked pending meanwhile, so that a concurrent Close leaves the descriptor open.
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  int err = errno;
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += iov[i].iov_len;
  if (n < 0 || static_cast<std::size_t>(n) < total) inline_write_pause_ = kWritesAfterFullBuffer;
  std::lock_guard lock(mu_);
  write_.pending = false;
  if (closed_) closeSocketIfIdle();
  if (n > 0) return static_cast<std::size_t>(n);  // sent before any close: the peer gets them
  if (closed_) return Fail(ClosedConnError());
  if (n == 0 || err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return 0;
  return Fail(boost::system::error_code(err, boost::system::system_category()));
}

asio::awaitable<Result<std::size_t>> TcpConn::Write(std::span<const std::byte> buf) {
  if (buf.empty()) co_return 0;
  const std::span<const std::byte> one[] = {buf};
  co_return co_await WriteGather(one);
}

asio::awaitable<Result<std::size_t>> TcpConn::WriteGather(std::span<const std::span<const std::byte>> pieces) {
  std::size_t total = 0;
  for (auto p : pieces) total += p.size();
  if (total == 0) co_return 0;
  // What the socket takes at once is written here, without suspending for a reactor operation
  // that would complete at once. After the socket's buffer was found full, writes go to the
  // reactor for a while: a peer that reads slowly would otherwise cost a refused call per write.
  std::size_t done = 0;
  if (inline_write_pause_ > 0) {
    --inline_write_pause_;
  } else if (inline_writes_ && pieces.size() <= kMaxInlinePieces) {
    auto n = WriteAvailable(pieces);
    if (!n) co_return n;
    done = *n;
    if (done == total) co_return done;
  }
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(pieces.size());
  for (auto p : pieces) {
    if (!p.empty()) buffers.push_back(asio::buffer(p.data(), p.size()));
  }
  std::span<asio::const_buffer> rest(buffers);
  consume(rest, done);
  auto w = co_await writeAll(rest);
  if (!w) co_return w;
  co_return done + *w;
}

asio::awaitable<Result<std::size_t>> TcpConn::writeAll(std::span<asio::const_buffer> buffers) {
  auto self = shared_from_this();
  std::size_t done = 0;
  while (!buffers.empty()) {
    {
      std::lock_guard lock(mu_);
      if (auto ok = begin(write_); !ok) co_return Fail(ok.error());
    }
    auto [ec, n] = co_await asio::async_write(socket_, buffers, TransferAll{}, kUseTuple);
    done += n;
    consume(buffers, n);
    bool retry = false;
    std::lock_guard lock(mu_);
    auto ok = end(write_, ec, retry);
    if (!ok) co_return Fail(ok.error());
  }
  co_return done;
}

Result<void> TcpConn::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  read_.timer.cancel();
  write_.timer.cancel();
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.cancel(ec);
  closeSocketIfIdle();
  return {};
}

// The descriptor is released only when no operation is using it, so that a number reused by
// the system is never touched by an operation of this connection.
void TcpConn::closeSocketIfIdle() {
  if (read_.pending || write_.pending || !socket_.is_open()) return;
  boost::system::error_code ec;
  socket_.close(ec);
}

Result<void> TcpConn::SetDeadline(Deadline deadline) {
  std::lock_guard lock(mu_);
  auto r = setDeadline(read_, deadline);
  if (!r) return r;
  return setDeadline(write_, deadline);
}

Result<void> TcpConn::SetReadDeadline(Deadline deadline) {
  std::lock_guard lock(mu_);
  return setDeadline(read_, deadline);
}

Result<void> TcpConn::SetWriteDeadline(Deadline deadline) {
  std::lock_guard lock(mu_);
  return setDeadline(write_, deadline);
}

Result<void> TcpConn::setDeadline(Direction& dir, Deadline deadline) {
  if (closed_) return Fail(ClosedConnError());
  ++dir.generation;
  dir.timer.cancel();
  dir.deadline = deadline;
  dir.expired = deadline != kNoDeadline && deadline <= std::chrono::steady_clock::now();
  if (dir.expired) {
    if (dir.pending) {
      boost::system::error_code ec;
      socket_.cancel(ec);
      dir.timer.expires_after(kCancelRetry);
      armTimer(dir);
    }
  } else if (deadline != kNoDeadline) {
    dir.timer.expires_at(deadline);
    armTimer(dir);
  }
  return {};
}

void TcpConn::armTimer(Direction& dir) {
  dir.timer.async_wait([weak = weak_from_this(), &dir, gen = dir.generation](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->onTimer(dir, gen);
  });
}

void TcpConn::onTimer(Direction& dir, unsigned generation) {
  std::lock_guard lock(mu_);
  if (generation != dir.generation || closed_) return;
  dir.expired = true;
  if (!dir.pending) return;
  boost::system::error_code ec;
  socket_.cancel(ec);
  dir.timer.expires_after(kCancelRetry);
  armTimer(dir);
}

}  // namespace kyr::engine
