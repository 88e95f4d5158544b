#include "engine/net/kcp/datagram_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace kyr::engine::kcp {

namespace {

constexpr int kBatch = 32;
constexpr std::size_t kSlot = 2048;

UdpEndpoint FromSockaddr(const sockaddr_storage& ss, socklen_t len) {
  UdpEndpoint e;
  if (len <= e.capacity()) {
    std::memcpy(e.data(), &ss, len);
    e.resize(len);
  }
  return e;
}

// The buffers of one recvmmsg batch. A receive loop needs them only from the call until its
// handlers return, without suspending in between, so the loops of one thread share a batch
// instead of each idle socket keeping its own 64 KiB.
struct ReceiveBatch {
  std::array<std::byte, kBatch * kSlot> slots;
  std::array<mmsghdr, kBatch> msgs;
  std::array<iovec, kBatch> iov;
  std::array<sockaddr_storage, kBatch> from;
  bool busy = false;
};

// Lends the thread's batch, or a batch of its own to a loop that a handler entered while the
// thread's batch was in use.
class BorrowedBatch {
 public:
  BorrowedBatch() {
    thread_local std::unique_ptr<ReceiveBatch> shared = std::make_unique<ReceiveBatch>();
    if (shared->busy) {
      own_ = std::make_unique<ReceiveBatch>();
      batch_ = own_.get();
    } else {
      batch_ = shared.get();
    }
    batch_->busy = true;
  }
  ~BorrowedBatch() { batch_->busy = false; }
  BorrowedBatch(const BorrowedBatch&) = delete;
  BorrowedBatch& operator=(const BorrowedBatch&) = delete;
  ReceiveBatch* operator->() const { return batch_; }

 private:
  std::unique_ptr<ReceiveBatch> own_;
  ReceiveBatch* batch_;
};

}  // namespace

DatagramSocket::DatagramSocket(asio::ip::udp::socket socket, bool connected)
    : strand_(asio::make_strand(socket.get_executor())), socket_(std::move(socket)), connected_(connected) {
  boost::system::error_code ec;
  local_ = socket_.local_endpoint(ec);
}

DatagramSocket::~DatagramSocket() {
  // Nothing else holds the socket now (the receive loop holds a reference while it runs).
  boost::system::error_code ec;
  socket_.close(ec);
}

Result<std::shared_ptr<DatagramSocket>> DatagramSocket::Make(asio::ip::udp::socket socket, bool connected,
                                                             int read_buffer, int write_buffer) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return Fail(Error(ec));
  // Larger buffers are a wish: the system caps them without failing.
  if (read_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(read_buffer), ec);
  if (write_buffer > 0) socket.set_option(asio::socket_base::send_buffer_size(write_buffer), ec);
  return std::shared_ptr<DatagramSocket>(new DatagramSocket(std::move(socket), connected));
}

void DatagramSocket::Start(Handler handler) {
  asio::co_spawn(strand_, receiveLoop(shared_from_this(), std::move(handler)), asio::detached);
}

asio::awaitable<void> DatagramSocket::receiveLoop(std::shared_ptr<DatagramSocket> self, Handler handler) {
  for (;;) {
    auto [ec] = co_await self->socket_.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    for (;;) {
      int fd;
      {
        std::shared_lock lock(self->fd_mu_);
        if (self->closed_) co_return;
        fd = self->socket_.native_handle();
      }
      // No suspension from here to the end of the pass: the batch is borrowed for it only.
      BorrowedBatch batch;
      auto& slots = batch->slots;
      auto& msgs = batch->msgs;
      auto& iov = batch->iov;
      auto& from = batch->from;
      for (int i = 0; i < kBatch; ++i) {
        iov[i] = iovec{slots.data() + i * kSlot, kSlot};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      }
      // Receiving and closing both run on the strand, so the descriptor is ours here.
      const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        // A connected socket learns of an unreachable peer here; KCP's own time-outs decide.
        if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        co_return;
      }
      for (int i = 0; i < n; ++i) {
        if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
          ++self->truncated_;
          continue;
        }
        UdpEndpoint sender = FromSockaddr(from[i], msgs[i].msg_hdr.msg_namelen);
        if (msgs[i].msg_hdr.msg_namelen == 0) {
          boost::system::error_code ignored;
          sender = self->socket_.remote_endpoint(ignored);
        }
        if (!handler(std::span<const std::byte>(slots.data() + i * kSlot, msgs[i].msg_len), sender)) co_return;
      }
      if (n < kBatch) break;
    }
  }
}

void DatagramSocket::Send(std::span<const std::byte> datagram, const UdpEndpoint& to) {
  std::shared_lock lock(fd_mu_);
  if (closed_) return;
  const int fd = socket_.native_handle();
  ssize_t sent;
  do {
    sent = connected_ ? ::send(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                      : ::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                 static_cast<const sockaddr*>(to.data()), static_cast<socklen_t>(to.size()));
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) ++send_failures_;
}

void DatagramSocket::Close() {
  // Closing on the strand keeps it out of a receive in progress.
  {
    std::unique_lock lock(fd_mu_);
    if (closed_) return;
    closed_ = true;
  }
  asio::dispatch(strand_, [self = shared_from_this()] {
    std::unique_lock lock(self->fd_mu_);
    boost::system::error_code ec;
    self->socket_.close(ec);
  });
}

DatagramSocket::Counters DatagramSocket::GetCounters() const { return Counters{send_failures_, truncated_}; }

Result<std::shared_ptr<OwnedDatagramSocket>> OwnedDatagramSocket::Make(asio::ip::udp::socket socket, bool connected,
                                                                       const KcpSettings& settings) {
  auto made = DatagramSocket::Make(std::move(socket), connected, settings.socket_read_buffer,
                                   settings.socket_write_buffer);
  if (!made) return Fail(made.error());
  return std::shared_ptr<OwnedDatagramSocket>(new OwnedDatagramSocket(std::move(*made)));
}

}  // namespace kyr::engine::kcp
