// The tunnel client: logs in to the tunnel server, runs a control connection per login,
// replaces it with a back-off when it dies, and applies new proxy definitions at run time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "engine/auth/setter.h"
#include "engine/config/client_common_conf.h"
#include "engine/config/proxy_conf.h"
#include "engine/control/control.h"
#include "engine/log/logger.h"
#include "engine/mux/session.h"

namespace kyr::engine::service {

// The login's version announcement.
inline constexpr const char* kLoginVersion = "0.45.0";

// Sleeps about `d` (between d × lo and d × hi) and gives the time slept.
using Sleeper = std::function<asio::awaitable<std::chrono::nanoseconds>(std::chrono::nanoseconds d, double lo, double hi)>;
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// What a service is built from besides its configuration; the defaults are the real ones.
struct ServiceDeps {
  control::ProxyManagerFactory manager_factory;  // required; NewService uses proxy::Manager
  Sleeper sleep;        // RandomSleep when empty
  SteadyClock now;      // the steady clock when empty
  log::LogOutput* log_output = nullptr;  // the process-wide engine log when null
  std::chrono::nanoseconds login_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds heartbeat_unit = std::chrono::seconds(1);
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Fails only for an unknown authentication method.
  static Result<std::shared_ptr<Service>> Create(asio::any_io_executor ex, config::ProxyConfMap pxy_cfgs,
                                                 control::VisitorConfMap visitor_cfgs, std::string cfg_file,
                                                 config::ClientCommonConf cfg, ServiceDeps deps);
  ~Service();

  // Runs until the service is closed. Fails only when the first login fails and
  // LoginFailExit is on.
  asio::awaitable<Result<void>> Run();
  // Runs the service on its own io_context with `threads` threads; only for services made by
  // NewService. After the service is closed it returns once the teardown has finished (at
  // most about 10 s later), so the server sees the connection end.
  Result<void> RunBlocking(std::size_t threads);

  // Stops reconnecting, closes the control connection (after `d` for its last messages) and
  // makes Run return. Safe from any thread.
  void GracefulClose(std::chrono::nanoseconds d);
  void Close() { GracefulClose(std::chrono::nanoseconds::zero()); }
  // Replaces the proxy and visitor definitions, also for every later reconnection.
  Result<void> ReloadConf(config::ProxyConfMap pxy_cfgs, control::VisitorConfMap visitor_cfgs);

  std::string RunID() const;
  const std::shared_ptr<log::Logger>& Logger() const { return xl_; }

 private:
  friend Result<std::shared_ptr<Service>> NewService(config::ProxyConfMap, control::VisitorConfMap, std::string,
                                                     config::ClientCommonConf);
  struct LoginResult {
    ConnPtr conn;
    std::shared_ptr<mux::Session> session;
  };

  Service(asio::any_io_executor ex, std::shared_ptr<auth::Setter> auth_setter, config::ProxyConfMap pxy_cfgs,
          control::VisitorConfMap visitor_cfgs, std::string cfg_file, config::ClientCommonConf cfg, ServiceDeps deps);

  asio::awaitable<Result<LoginResult>> login();
  // `conn` carries the login; `transport` is the connection to the server (the same one
  // without multiplexing).
  asio::awaitable<Result<LoginResult>> handshake(ConnPtr conn, ConnPtr transport, std::shared_ptr<mux::Session> session);
  struct StartedControl {
    std::shared_ptr<control::Control> ctl;
    std::uint64_t cfg_generation;  // of the definitions it started with
  };
  StartedControl startControl(LoginResult logged_in);
  // Under the write lock of ctl_mu_: makes `started` the current control connection. A reload
  // that came after its definitions were copied was applied to the old one; it catches up.
  void installControl(StartedControl started);
  static asio::awaitable<void> keepControllerWorking(std::shared_ptr<Service> self);
  // Sleeps like `sleep_` but ends early when the service is closed.
  asio::awaitable<void> pause(std::chrono::nanoseconds d, double lo, double hi);
  std::shared_ptr<control::Control> currentControl() const;
  bool exiting() const { return exit_.load() != 0; }

  const asio::any_io_executor ex_;
  const std::shared_ptr<auth::Setter> auth_setter_;
  const config::ClientCommonConf cfg_;
  const std::string cfg_file_;
  const ServiceDeps deps_;
  const std::shared_ptr<log::Logger> xl_;
  std::shared_ptr<const control::ServerDialer> dialer_;  // set by Run, before any login
  std::shared_ptr<asio::io_context> own_ioc_;             // only with NewService

  mutable std::shared_mutex ctl_mu_;
  std::shared_ptr<control::Control> ctl_;
  mutable std::shared_mutex cfg_mu_;
  config::ProxyConfMap pxy_cfgs_;
  control::VisitorConfMap visitor_cfgs_;
  std::uint64_t cfg_generation_ = 0;  // counts the reloads

  // Written only by login, which runs on one task at a time.
  mutable std::mutex run_id_mu_;
  std::string run_id_;
  int server_udp_port_ = 0;

  std::atomic<std::uint32_t> exit_{0};
  control::OneShot closed_;  // the service's context: fired by GracefulClose
};

// The production proxy manager of each control connection.
control::ProxyManagerFactory ProxyManagerOfThisBuild();

// A service on an io_context of its own, for RunBlocking.
Result<std::shared_ptr<Service>> NewService(config::ProxyConfMap pxy_cfgs, control::VisitorConfMap visitor_cfgs,
                                            std::string cfg_file, config::ClientCommonConf cfg);

}  // namespace kyr::engine::service
