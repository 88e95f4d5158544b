// The control connection of one login: reads and dispatches the server's messages, writes what
// the proxies queue, keeps the heartbeat, opens a work connection for every request of the
// server, and tears down in a fixed order when the connection ends.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "engine/auth/setter.h"
#include "engine/config/client_common_conf.h"
#include "engine/config/proxy_conf.h"
#include "engine/control/one_shot.h"
#include "engine/control/proxy_manager.h"
#include "engine/control/server_dialer.h"
#include "engine/control/shutdown.h"
#include "engine/control/visitor_manager.h"
#include "engine/log/logger.h"
#include "engine/mux/session.h"

namespace kyr::engine::control {

inline constexpr std::size_t kControlQueueCapacity = 100;

// How a control connection reaches its collaborators.
struct ControlDeps {
  ProxyManagerFactory manager_factory;
  // Opens work connections when they are not multiplexed.
  std::shared_ptr<const ServerDialer> dialer;
  // How long one second of the heartbeat settings lasts; shortened only to test the rhythm.
  std::chrono::nanoseconds heartbeat_unit = std::chrono::seconds(1);
};

class Control : public std::enable_shared_from_this<Control> {
 public:
  using ReadQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, msg::Message)>;

  // `conn` carried the login; `session` is the multiplexer it runs on, if any.
  static std::shared_ptr<Control> NewControl(asio::any_io_executor ex, std::shared_ptr<log::Logger> xl,
                                             std::string run_id, ConnPtr conn, std::shared_ptr<mux::Session> session,
                                             config::ClientCommonConf cfg, config::ProxyConfMap pxy_cfgs,
                                             VisitorConfMap visitor_cfgs, int server_udp_port,
                                             std::shared_ptr<auth::Setter> auth_setter, ControlDeps deps);

  // Starts the worker and the proxies; returns at once.
  void Run();
  // Fires once everything of this connection has stopped.
  OneShot& ClosedDoneCh() { return closed_done_; }
  // Closes the managers, then after `d` the connection (and the multiplexer). Safe from any thread.
  Result<void> GracefulClose(std::chrono::nanoseconds d);
  Result<void> Close() { return GracefulClose(std::chrono::nanoseconds::zero()); }
  Result<void> ReloadConf(const config::ProxyConfMap& pxy_cfgs, VisitorConfMap visitor_cfgs);

  // Opens, announces and hands over one work connection, on a task of its own.
  void HandleReqWorkConn();
  asio::awaitable<void> HandleNewProxyResp(msg::NewProxyResp resp);

  const std::string& RunID() const { return run_id_; }

 private:
  Control(asio::any_io_executor ex, std::shared_ptr<log::Logger> xl, std::string run_id, ConnPtr conn,
          std::shared_ptr<mux::Session> session, config::ClientCommonConf cfg, config::ProxyConfMap pxy_cfgs,
          VisitorConfMap visitor_cfgs, int server_udp_port, std::shared_ptr<auth::Setter> auth_setter,
          ControlDeps deps);

  static asio::awaitable<void> worker(std::shared_ptr<Control> self);
  static asio::awaitable<void> reader(std::shared_ptr<Control> self);
  static asio::awaitable<void> writer(std::shared_ptr<Control> self);
  static asio::awaitable<void> msgHandler(std::shared_ptr<Control> self);
  static asio::awaitable<void> handleReqWorkConn(std::shared_ptr<Control> self);
  static asio::awaitable<void> closeAfter(std::shared_ptr<Control> self, std::chrono::nanoseconds d);
  // Ends with the multiplexer session, which the worker closes last.
  static asio::awaitable<void> watchGoAway(std::shared_ptr<Control> self);

  void logSessionEnd(const Error& stream_error) const;
  asio::awaitable<void> readLoop();
  asio::awaitable<void> dispatchMessages();
  asio::awaitable<void> sendHeartbeats();
  asio::awaitable<void> checkHeartbeats();
  asio::awaitable<Result<ConnPtr>> connectServer();
  void closeConn();
  void closeTransport();
  void closeManagers();
  std::int64_t nowTicks() const;

  const asio::any_io_executor ex_;
  const std::shared_ptr<log::Logger> xl_;
  const std::string run_id_;
  const ConnPtr conn_;
  const std::shared_ptr<mux::Session> session_;
  const config::ClientCommonConf cfg_;
  const config::ProxyConfMap pxy_cfgs_;
  const VisitorConfMap visitor_cfgs_;
  const std::shared_ptr<auth::Setter> auth_setter_;
  const ControlDeps deps_;

  std::shared_ptr<proxy::SendQueue> send_ch_;
  std::shared_ptr<ReadQueue> read_ch_;
  std::shared_ptr<ProxyManager> pm_;
  VisitorManager vm_;
  // A closed manager is never reloaded: a reload after the connection ended would start proxies
  // that nobody stops.
  std::mutex managers_mu_;
  bool managers_closed_ = false;

  OneShot closed_ch_;
  OneShot closed_done_;
  Shutdown reader_shutdown_;
  Shutdown writer_shutdown_;
  Shutdown msg_handler_shutdown_;
  // Steady-clock ticks of the last Pong; only the message handler's tasks touch it.
  std::atomic<std::int64_t> last_pong_{0};
};

}  // namespace kyr::engine::control
