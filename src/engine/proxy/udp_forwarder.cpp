/*
 * Gives each public sender its own UDP socket towards the local service. forwardLoop takes packets
 * from the read channel, finds or opens the sender's socket and sends the decoded payload; a
 * readLocal coroutine per socket encodes the answers and queues them with that sender's address.
 * All of them share one ForwarderState on one strand. Closing the read channel ends forwardLoop,
 * which closes the sockets and so ends their readers.
 */
#include "engine/proxy/udp_forwarder.h"

#include <map>
#include <string>

#include "common/base_encoding.h"
#include "engine/io/buffer_pool.h"

namespace kyr::engine::proxy {
namespace {

// A socket towards the local service on behalf of one public sender.
struct LocalSocket {
  LocalSocket(const asio::strand<asio::any_io_executor>& strand, std::string key, msg::UdpAddr sender)
      : socket(strand), idle_timer(strand), key(std::move(key)), sender(std::move(sender)) {}
  asio::ip::udp::socket socket;
  asio::steady_timer idle_timer;
  // Kept so that readLocal can find its own entry in the table when it ends.
  std::string key;
  msg::UdpAddr sender;
};

// Everything below runs on `strand`, so the sockets and the table need no lock.
struct ForwarderState {
  asio::strand<asio::any_io_executor> strand;
  asio::ip::udp::endpoint dst_addr;
  std::shared_ptr<MessageChannel> send_ch;
  std::size_t buf_size;
  std::chrono::nanoseconds idle_timeout;
  std::map<std::string, std::shared_ptr<LocalSocket>> sockets;
};

// Closing makes the pending receive in readLocal finish with an error, and that coroutine then
// does the cleanup. Errors are ignored because the socket may already be closed.
void closeSocket(LocalSocket& s) {
  boost::system::error_code ignored;
  s.socket.close(ignored);
  s.idle_timer.cancel();
}

// Relays the local service's answers back until the socket fails, stays idle too long or the
// outgoing queue is closed.
asio::awaitable<void> readLocal(std::shared_ptr<ForwarderState> state, std::shared_ptr<LocalSocket> local) {
  Buffer buf = GetBuf(state->buf_size);
  for (;;) {
    // The wait starts anew for each receive, so every answer gives the socket another full
    // idle_timeout. Datagrams sent to the service do not restart it.
    local->idle_timer.expires_after(state->idle_timeout);
    local->idle_timer.async_wait([local](boost::system::error_code ec) {
      if (!ec) {
        boost::system::error_code ignored;
        local->socket.close(ignored);
      }
    });
    auto [ec, n] = co_await local->socket.async_receive(asio::buffer(buf.data(), buf.size()), kUseTuple);
    local->idle_timer.cancel();
    if (ec) break;
    msg::UDPPacket packet;
    packet.Content = common::Base64Encode(std::string_view(reinterpret_cast<const char*>(buf.data()), n));
    packet.RemoteAddr = local->sender;
    // try_send never waits, so a full queue costs this one answer and the loop goes on. Only a
    // closed queue ends it.
    if (!state->send_ch->try_send(boost::system::error_code{}, msg::Message(std::move(packet))) &&
        !state->send_ch->is_open()) {
      break;
    }
  }
  // Erases the entry only if it still holds this very socket. On shutdown forwardLoop has already
  // emptied the table, and then there is nothing to erase.
  if (auto it = state->sockets.find(local->key); it != state->sockets.end() && it->second == local) {
    state->sockets.erase(it);
  }
  closeSocket(*local);
  PutBuf(std::move(buf));
}

std::shared_ptr<LocalSocket> openLocal(const std::shared_ptr<ForwarderState>& state, const std::string& key,
                                       msg::UdpAddr sender) {
  auto local = std::make_shared<LocalSocket>(state->strand, key, std::move(sender));
  boost::system::error_code ec;
  local->socket.open(state->dst_addr.protocol(), ec);
  // Connecting a UDP socket sends nothing; it fixes the peer, so plain sends need no address and
  // datagrams from other endpoints are not received.
  if (!ec) local->socket.connect(state->dst_addr, ec);
  if (ec) return nullptr;
  // Stored only after open and connect succeeded, so a failure leaves no entry and the sender's
  // next packet tries again.
  state->sockets[key] = local;
  asio::co_spawn(state->strand, readLocal(state, local), asio::detached);
  return local;
}

asio::awaitable<void> forwardLoop(std::shared_ptr<ForwarderState> state, std::shared_ptr<UdpPacketChannel> read_ch) {
  for (;;) {
    auto [ec, packet] = co_await read_ch->async_receive(kUseTuple);
    if (ec) break;
    auto data = common::Base64Decode(packet.Content);
    if (!data) continue;
    // Packets without a sender address share the empty key, and so one socket.
    auto key = packet.RemoteAddr ? UdpAddrString(*packet.RemoteAddr) : std::string();
    std::shared_ptr<LocalSocket> local;
    if (auto it = state->sockets.find(key); it != state->sockets.end()) {
      local = it->second;
    } else {
      local = openLocal(state, key, packet.RemoteAddr.value_or(msg::UdpAddr{}));
      if (!local) continue;
    }
    auto [send_ec, sent] = co_await local->socket.async_send(asio::buffer(*data), kUseTuple);
    // The entry stays until readLocal notices the closed socket and removes it; after that, the
    // sender's next packet opens a new one.
    if (send_ec) closeSocket(*local);
  }
  auto sockets = std::move(state->sockets);
  state->sockets.clear();
  for (auto& [key, local] : sockets) closeSocket(*local);
}

}  // namespace

std::string UdpAddrString(const msg::UdpAddr& addr) {
  std::string ip = addr.IP;
  if (!addr.Zone.empty()) ip += "%" + addr.Zone;
  // A colon marks IPv6. The zone is added first so that it lands inside the brackets: ::1 with
  // zone lo and port 53 gives [::1%lo]:53.
  if (ip.find(':') != std::string::npos) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(addr.Port);
}

asio::awaitable<void> Forwarder(asio::ip::udp::endpoint dst_addr, std::shared_ptr<UdpPacketChannel> read_ch,
                                std::shared_ptr<MessageChannel> send_ch, std::size_t buf_size,
                                std::chrono::nanoseconds idle_timeout) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Shared ownership is needed because the detached readers may still be finishing after this
  // coroutine has returned.
  auto state = std::make_shared<ForwarderState>(
      ForwarderState{asio::make_strand(executor), dst_addr, std::move(send_ch), buf_size, idle_timeout, {}});
  auto loop = asio::co_spawn(state->strand, forwardLoop(state, std::move(read_ch)), asio::use_awaitable);
  co_await std::move(loop);
}

}  // namespace kyr::engine::proxy
