// The wrapper of one configured proxy: registers it with the tunnel server, follows the
// server's answer, announces it again when no answer comes or after a refusal, withdraws it
// while its health check fails, and hands it the work connections the server opens.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "engine/health/monitor.h"
#include "engine/proxy/manager.h"

namespace kyr::engine::proxy {

inline constexpr const char* kPhaseNew = "new";
inline constexpr const char* kPhaseWaitStart = "wait start";
inline constexpr const char* kPhaseStartErr = "start error";
inline constexpr const char* kPhaseRunning = "running";
inline constexpr const char* kPhaseCheckFailed = "check failed";
inline constexpr const char* kPhaseClosed = "closed";

class Wrapper : public std::enable_shared_from_this<Wrapper> {
 public:
  // A wrapper in phase "new". A proxy with a health check counts as failing until its first
  // successful check, so it is not announced before the service answers.
  static std::shared_ptr<Wrapper> NewWrapper(const ProxyContext& ctx, std::shared_ptr<const config::ProxyConf> cfg,
                                             EventHandler handler, int server_udp_port,
                                             const config::ClientCommonConf& client_cfg,
                                             const WrapperSettings& settings = {},
                                             const ProxyFactory& new_proxy = NewProxy);

  // Starts the status loop and the health monitor; call once.
  void Start();
  // Stops for good: ends the loop and the monitor, closes the proxy object and withdraws the
  // proxy with CloseProxy.
  void Stop();
  // Applies the server's answer to the last NewProxy.
  asio::awaitable<Result<void>> SetRunningStatus(std::string remote_addr, std::string server_error);
  // Serves the work connection in a task of its own while running; closes it otherwise.
  void InWorkConn(ConnPtr work_conn, msg::StartWorkConn start);
  WorkingStatus GetStatus() const;
  const config::ProxyConf& Config() const { return *cfg_; }

  // Health monitor callbacks.
  void statusNormalCallback();
  void statusFailedCallback();

 private:
  using Clock = std::chrono::steady_clock;
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  Wrapper(const ProxyContext& ctx, std::shared_ptr<const config::ProxyConf> cfg, EventHandler handler,
          const WrapperSettings& settings);
  static asio::awaitable<void> statusLoop(std::shared_ptr<Wrapper> self);
  // One pass of the status loop, under the exclusive lock.
  void checkStatusLocked(Clock::time_point now);
  void changePhaseLocked(const char* to);
  void emitCloseLocked();
  void setHealth(std::uint32_t value, const char* line);
  // Waits `d`, or less when the health changes. False once the wrapper is stopped.
  asio::awaitable<bool> pause(Clock::duration d);

  const ProxyContext ctx_;  // the wrapper's own logger: the manager's prefixes plus the proxy name
  const std::shared_ptr<const config::ProxyConf> cfg_;
  const EventHandler handler_;
  const WrapperSettings settings_;
  ProxyPtr pxy_;                             // set once at creation; may be absent
  std::shared_ptr<health::Monitor> monitor_;  // set once at creation; only with a health check
  std::atomic<std::uint32_t> health_{0};      // 0 healthy, 1 failing; written by the monitor's task
  Signal wake_;                               // health changes; closed by Stop

  mutable std::shared_mutex mu_;
  WorkingStatus status_;
  Clock::time_point last_send_start_msg_{};
  Clock::time_point last_start_err_{};
  bool starting_ = false;  // an answer is being applied while the proxy object runs
  bool stopped_ = false;
};

}  // namespace kyr::engine::proxy
