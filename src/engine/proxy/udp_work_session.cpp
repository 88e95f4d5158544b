/*
 * Runs one UDP work connection as four cooperating coroutines joined by two bounded queues.
 * readLoop fills read_ch_ from the connection and the forwarder empties it; the forwarder and
 * heartbeatLoop fill send_ch_, and writeLoop empties it onto the connection. When reading or
 * writing fails, that loop calls Close, which closes the connection and both queues, so the others
 * stop as well.
 */
#include "engine/proxy/udp_work_session.h"

#include "engine/msg/msg_io.h"

namespace kyr::engine::proxy {

UdpWorkSession::UdpWorkSession(const asio::any_io_executor& executor, std::shared_ptr<log::Logger> logger,
                               ConnPtr conn, UdpSessionOptions options)
    : executor_(executor),
      logger_(std::move(logger)),
      conn_(std::move(conn)),
      options_(options),
      read_ch_(std::make_shared<UdpPacketChannel>(executor, kUdpQueueSize)),
      send_ch_(std::make_shared<MessageChannel>(executor, kUdpQueueSize)),
      heartbeat_strand_(asio::make_strand(executor)),
      heartbeat_timer_(std::make_shared<asio::steady_timer>(heartbeat_strand_)) {}

void UdpWorkSession::Close() {
  // The atomic exchange lets only the first caller through, since both loops and the owning proxy
  // may call Close at the same time.
  if (closed_.exchange(true)) return;
  (void)conn_->Close();
  read_ch_->close();
  send_ch_->close();
  // A timer must not be used from two threads at once, so the cancel is queued on its strand. The
  // lambda holds the timer itself, which may outlive the session.
  asio::post(heartbeat_strand_, [timer = heartbeat_timer_] { timer->cancel(); });
}

asio::awaitable<void> UdpWorkSession::Serve(asio::ip::udp::endpoint local_addr, std::size_t buf_size) {
  // The session must be owned by a shared_ptr. Each detached loop holds a copy, which keeps the
  // members alive even after Serve has returned.
  auto self = shared_from_this();
  asio::co_spawn(executor_, readLoop(self), asio::detached);
  asio::co_spawn(executor_, writeLoop(self), asio::detached);
  asio::co_spawn(heartbeat_strand_, heartbeatLoop(self), asio::detached);
  // Serve lasts as long as the forwarder, which stops once read_ch_ is closed.
  auto forward = Forwarder(local_addr, read_ch_, send_ch_, buf_size, options_.socket_idle_timeout);
  co_await std::move(forward);
}

asio::awaitable<void> UdpWorkSession::readLoop(std::shared_ptr<UdpWorkSession> self) {
  const auto& xl = *self->logger_;
  for (;;) {
    msg::UDPPacket packet;
    auto read = co_await msg::ReadMsgInto(*self->conn_, packet);
    if (!read) {
      xl.Warnf("read from workConn for udp error: %s", read.error());
      break;
    }
    xl.Tracef("get udp package from workConn: %s", packet.Content);
    boost::system::error_code no_error;
    // Waits while the queue is full, so a slow forwarder delays reading from the connection
    // instead of dropping packets. An error here means the queue was closed.
    auto [ec] = co_await self->read_ch_->async_send(no_error, std::move(packet), kUseTuple);
    if (ec) {
      xl.Infof("reader goroutine for udp work connection closed: %s", "send on closed channel");
      break;
    }
  }
  self->Close();
}

asio::awaitable<void> UdpWorkSession::writeLoop(std::shared_ptr<UdpWorkSession> self) {
  const auto& xl = *self->logger_;
  for (;;) {
    auto [ec, message] = co_await self->send_ch_->async_receive(kUseTuple);
    if (ec) break;
    if (const auto* packet = std::get_if<msg::UDPPacket>(&message)) {
      xl.Tracef("send udp package to workConn: %s", packet->Content);
    } else {
      xl.Tracef("send ping message to udp workConn");
    }
    // This loop alone writes to the connection. Pings and packets both pass through the queue, so
    // two messages are never mixed on the wire.
    auto written = co_await msg::WriteMsg(*self->conn_, message);
    if (!written) {
      xl.Errorf("udp work write error: %s", written.error());
      break;
    }
  }
  xl.Infof("writer goroutine for udp work connection closed");
  self->Close();
}

asio::awaitable<void> UdpWorkSession::heartbeatLoop(std::shared_ptr<UdpWorkSession> self) {
  // Runs on heartbeat_strand_: Close's cancel is queued there too, so it cannot slip in
  // between the closed check and the wait.
  while (!self->closed_) {
    // The wait comes first, so the first ping leaves one full interval after the start.
    self->heartbeat_timer_->expires_after(self->options_.heartbeat_interval);
    auto waited = self->heartbeat_timer_->async_wait(kUseTuple);
    (void)co_await std::move(waited);
    // The result of the wait is ignored because a cancelled wait and an expired one look the same
    // here; closed_ tells whether to stop.
    if (self->closed_) break;
    boost::system::error_code no_error;
    msg::Message ping = msg::Ping{};
    // If the queue is full, the ping waits for room and the next interval starts only after it has
    // been queued.
    auto [ec] = co_await self->send_ch_->async_send(no_error, std::move(ping), kUseTuple);
    if (ec) break;
  }
  self->logger_->Tracef("heartbeat goroutine for udp work connection closed");
}

}  // namespace kyr::engine::proxy
