/*
 * Shares one UDP socket among many KCP sessions, keyed by the sender's endpoint. Datagrams pass
 * from the socket callback to onDatagram, which finds, opens or replaces a session under the mutex
 * and feeds it outside the lock. New sessions wait in a bounded queue until Accept takes them,
 * woken through a one-slot channel. Sessions get the listener as their sink for sending and
 * detaching.
 */
#include "engine/net/kcp/kcp_listener.h"

#include <deque>
#include <map>
#include <mutex>

#include "engine/io/errors.h"
#include "engine/net/kcp/datagram_socket.h"
#include "engine/net/kcp/wire_bytes.h"

namespace kyr::engine::kcp {

namespace {

using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Sessions opened but not yet accepted; senders beyond it wait for their next datagram.
constexpr std::size_t kAcceptBacklog = 128;
// Offset of the sequence number in a KCP segment header.
constexpr std::size_t kSnOffset = 12;

// The conversation id and sequence number a datagram shows, when it shows them: a parity
// datagram carries none.
struct Peek {
  bool known = false;
  std::uint32_t conv = 0;
  std::uint32_t sn = 0;
};

// A datagram that is too short, or is parity, leaves `known` false: it can still reach an existing
// session but cannot open or replace one. With error correction on, a type matching neither kind
// means plain KCP, read from offset 0.
Peek PeekSegment(std::span<const std::byte> d, bool fec) {
  Peek p;
  if (d.size() < kKcpOverhead) return p;
  const std::uint16_t type = GetU16(d.data() + 4);
  std::size_t at = 0;
  if (fec && (type == kFecTypeData || type == kFecTypeParity)) {
    if (type != kFecTypeData || d.size() < kFecHeaderSizePlus2 + kKcpOverhead) return p;
    at = kFecHeaderSizePlus2;
  }
  p.known = true;
  p.conv = GetU32(d.data() + at);
  p.sn = GetU32(d.data() + at + kSnOffset);
  return p;
}

class Listener final : public KcpListener, public DatagramSink, public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::any_io_executor ex, std::shared_ptr<DatagramSocket> socket, const KcpSettings& settings)
      : ex_(std::move(ex)), socket_(std::move(socket)), settings_(settings), accept_wake_(ex_, 1) {}

  ~Listener() override { socket_->Close(); }

  // Must run after make_shared has finished, because weak_from_this is empty inside the
  // constructor. The callback holds only a weak pointer, so it does not keep the listener alive.
  void Start() {
    socket_->Start([weak = weak_from_this()](std::span<const std::byte> datagram, const UdpEndpoint& from) {
      auto self = weak.lock();
      if (!self) return false;
      self->onDatagram(datagram, from);
      return true;
    });
  }

  asio::awaitable<Result<ConnPtr>> Accept() override {
    auto self = shared_from_this();
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!pending_.empty()) {
          ConnPtr conn = std::move(pending_.front());
          pending_.pop_front();
          co_return conn;
        }
        if (closed_) co_return Fail(ClosedConnError());
      }
      // The lock is released before this wait, since onDatagram needs it to queue a session. A
      // wake-up may be left over from a session already taken, so the loop checks the queue again.
      co_await accept_wake_.async_receive(asio::as_tuple(asio::use_awaitable));
    }
  }

  UdpEndpoint LocalEndpoint() const override { return socket_->LocalEndpoint(); }

  void Close() override {
    std::vector<std::shared_ptr<KcpConn>> sessions;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      for (auto& [_, weak] : sessions_)
        if (auto s = weak.lock()) sessions.push_back(std::move(s));
      for (auto& s : pending_) sessions.push_back(s);
      pending_.clear();
      accept_wake_.try_send(boost::system::error_code{});
    }
    // Sessions are closed outside the lock: mu_ is not recursive, and Detach takes it.
    for (auto& s : sessions) (void)s->Close();
    socket_->Close();
  }

  std::size_t Sessions() const override {
    std::lock_guard lock(mu_);
    return sessions_.size();
  }

  void Send(std::span<const std::byte> datagram, const UdpEndpoint& to) override { socket_->Send(datagram, to); }

  void Detach(const UdpEndpoint& remote, const KcpConn* session) override {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(remote);
    if (it == sessions_.end()) return;
    auto current = it->second.lock();
    // A replaced session may detach late, when the map already points to its successor; that entry
    // must stay.
    if (!current || current.get() == session) sessions_.erase(it);
  }

 private:
  void onDatagram(std::span<const std::byte> datagram, const UdpEndpoint& from) {
    const bool fec = settings_.data_shards > 0 && settings_.parity_shards > 0;
    const Peek peek = PeekSegment(datagram, fec);
    std::shared_ptr<KcpConn> session;
    std::shared_ptr<KcpConn> replaced;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      auto it = sessions_.find(from);
      if (it != sessions_.end()) session = it->second.lock();
      if (session && peek.known && peek.conv != session->Conv()) {
        // A new conversation from the same address replaces the old one only from its start.
        if (peek.sn != 0) return;
        // With a session of conversation 7, a datagram of conversation 9 with sn 5 is dropped,
        // while sn 0 gets here: the move leaves `session` null, so the next block opens a new one.
        replaced = std::move(session);
      }
      if (!session) {
        // A full queue returns before the map changes, so a session due to be replaced stays in
        // place.
        if (!peek.known || pending_.size() >= kAcceptBacklog) return;
        session = KcpConn::ForListener(ex_, shared_from_this(), from, peek.conv, settings_);
        sessions_[from] = session;
        pending_.push_back(session);
        accept_wake_.try_send(boost::system::error_code{});
      }
    }
    if (replaced) (void)replaced->Close();
    session->InputDatagram(datagram);
  }

  asio::any_io_executor ex_;
  std::shared_ptr<DatagramSocket> socket_;
  KcpSettings settings_;
  mutable std::mutex mu_;
  bool closed_ = false;
  // Weak, so the map does not own sessions; pending_ does until Accept hands them out. An expired
  // entry still counts in Sessions until it is detached or overwritten.
  std::map<UdpEndpoint, std::weak_ptr<KcpConn>> sessions_;
  std::deque<std::shared_ptr<KcpConn>> pending_;
  WakeChannel accept_wake_;
};

}  // namespace

Result<std::shared_ptr<KcpListener>> KcpListener::Listen(asio::any_io_executor executor, const UdpEndpoint& endpoint,
                                                        const KcpSettings& settings) {
  asio::ip::udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.bind(endpoint, ec);
  if (ec) return Fail("listen udp " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()) + ": " +
                      ec.message());
  auto made = DatagramSocket::Make(std::move(socket), false, settings.socket_read_buffer, settings.socket_write_buffer);
  if (!made) return Fail(made.error());
  auto listener = std::make_shared<Listener>(executor, std::move(*made), settings);
  listener->Start();
  return std::shared_ptr<KcpListener>(listener);
}

}  // namespace kyr::engine::kcp
