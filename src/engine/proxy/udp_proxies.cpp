/*
 * Runs the UDP proxy types on top of UdpWorkSession. Run must have resolved the local address
 * before connections are served; newSession wraps a work connection, and serve runs the session
 * until it ends. The classes differ in what they remember: UDPProxy holds one session and replaces
 * it, SUDPProxy holds a set. In both, Close takes the sessions out under the mutex and closes them
 * after releasing it.
 */
#include "engine/proxy/udp_proxies.h"

#include "engine/io/wrap_conn.h"
#include "engine/net/dial.h"
#include "engine/proxy/tcp_work_conn.h"

namespace kyr::engine::proxy {
namespace {

// Datagram buffers when the configuration leaves the size out.
constexpr std::size_t kDefaultUdpPacketSize = 1500;

}  // namespace

asio::awaitable<Result<void>> UDPFamilyProxy::Run() {
  const auto& info = cfg_->GetBaseInfo();
  asio::ip::udp::resolver resolver(base_.ctx.executor);
  std::string host = info.LocalIP;
  std::string service = std::to_string(info.LocalPort);
  auto [ec, results] = co_await resolver.async_resolve(host, service, kUseTuple);
  // A lookup can succeed with no results; that case gets its own text because ec then carries no
  // message.
  if (ec || results.empty()) {
    co_return Fail("lookup " + net::JoinHostPort(info.LocalIP, static_cast<std::uint16_t>(info.LocalPort)) + ": " +
                       (ec ? ec.message() : std::string("no such host")),
                   ec);
  }
  // Locked only after the lookup, so the mutex is not held while the coroutine is suspended. The
  // first result is used.
  std::lock_guard lock(mutex_);
  local_addr_ = results.begin()->endpoint();
  co_return Result<void>{};
}

std::shared_ptr<UdpWorkSession> UDPFamilyProxy::newSession(ConnPtr work_conn) {
  const auto& info = cfg_->GetBaseInfo();
  const auto& xl = *base_.ctx.logger;
  xl.Infof("incoming a new work connection for udp proxy, %s", work_conn->RemoteAddr().address);
  auto wrapped = WrapWorkConn(work_conn, base_.limiter, info.UseEncryption, info.UseCompression, base_.client_cfg.Token);
  if (!wrapped) {
    (void)work_conn->Close();
    xl.Errorf("create encryption stream error: %s", wrapped.error());
    return nullptr;
  }
  auto conn = WrapReadWriteCloserToConn(*wrapped, work_conn);
  return std::make_shared<UdpWorkSession>(base_.ctx.executor, base_.ctx.logger, conn, options_);
}

asio::awaitable<void> UDPFamilyProxy::serve(std::shared_ptr<UdpWorkSession> session) {
  asio::ip::udp::endpoint local;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock, so a later Run changes the address for new sessions but not for this
    // one.
    local = local_addr_;
  }
  // Zero and negative sizes both select the default of 1500 bytes.
  auto size = base_.client_cfg.UDPPacketSize > 0 ? static_cast<std::size_t>(base_.client_cfg.UDPPacketSize)
                                                 : kDefaultUdpPacketSize;
  auto served = session->Serve(local, size);
  co_await std::move(served);
  // The forwarder ends when the session's queues close; make sure the rest ends too.
  session->Close();
}

void UDPProxy::Close() {
  std::shared_ptr<UdpWorkSession> session;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    // Moving the session out means a later Close cannot reach it again.
    session = std::move(session_);
  }
  if (session) session->Close();
}

asio::awaitable<void> UDPProxy::InWorkConn(ConnPtr work_conn, msg::StartWorkConn) {
  auto session = newSession(std::move(work_conn));
  if (!session) {
    // A connection that cannot be wrapped also ends the session currently being served.
    Close();
    co_return;
  }
  std::shared_ptr<UdpWorkSession> previous;
  {
    std::lock_guard lock(mutex_);
    // Swapping in the new session and clearing closed_ under one lock lets a later Close find it,
    // even when the proxy had been closed before.
    previous = std::exchange(session_, session);
    closed_ = false;
  }
  if (previous) previous->Close();
  auto served = serve(session);
  co_await std::move(served);
}

void SUDPProxy::Close() {
  std::set<std::shared_ptr<UdpWorkSession>> sessions;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    sessions = std::move(sessions_);
    sessions_.clear();
  }
  for (const auto& session : sessions) session->Close();
}

asio::awaitable<void> SUDPProxy::InWorkConn(ConnPtr work_conn, msg::StartWorkConn) {
  auto session = newSession(std::move(work_conn));
  if (!session) co_return;
  bool closed = false;
  {
    std::lock_guard lock(mutex_);
    // The flag is read under the same lock as the insert. Either Close finds the session in the
    // set, or the session finds closed_ set and is closed below; it cannot slip between the two.
    closed = closed_;
    if (!closed) sessions_.insert(session);
  }
  if (closed) {
    session->Close();
    co_return;
  }
  auto served = serve(session);
  co_await std::move(served);
  std::lock_guard lock(mutex_);
  // Does nothing when Close has already emptied the set.
  sessions_.erase(session);
}

}  // namespace kyr::engine::proxy
