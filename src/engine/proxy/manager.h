// The proxy manager of one control connection: one wrapper per configured proxy, answers and
// work connections routed to it by proxy name, and the wrappers' messages forwarded to the
// control connection's send queue.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "engine/proxy/proxy.h"

namespace kyr::engine::proxy {

// The control connection's queue of outgoing messages (capacity 100). Sending into it after
// the control connection closed it fails instead of ending the program.
using SendQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, msg::Message)>;
inline constexpr std::size_t kSendQueueCapacity = 100;

struct StartProxyPayload {
  msg::NewProxy NewProxyMsg;
};
struct CloseProxyPayload {
  msg::CloseProxy CloseProxyMsg;
};
using Event = std::variant<StartProxyPayload, CloseProxyPayload>;

// The public view of a wrapper.
struct WorkingStatus {
  std::string Name;
  std::string Type;
  std::string Phase;
  std::string Err;
  std::shared_ptr<const config::ProxyConf> Cfg;
  std::string RemoteAddr;
};

// How a wrapper emits its events: the event is queued and sent in order with the events of
// every other wrapper of the same manager. Called under the wrapper's lock, so it never waits.
using EventHandler = std::function<void(Event)>;

// Makes the proxy object of a configuration; NewProxy unless a test supplies its own.
using ProxyFactory = std::function<ProxyPtr(const ProxyContext&, std::shared_ptr<const config::ProxyConf>, int,
                                            const config::ClientCommonConf&)>;

// The wrapper's timing; tests shorten it.
struct WrapperSettings {
  std::chrono::milliseconds status_check_interval{3000};
  std::chrono::milliseconds start_resend_after{20000};     // an unanswered NewProxy is sent again
  std::chrono::milliseconds start_error_retry_after{30000};  // a refused proxy is announced again
  std::chrono::milliseconds first_check_pause{500};        // lets a health monitor check first
  std::chrono::milliseconds health_check_second{1000};     // one second of the health-check settings
};

struct ManagerOptions {
  WrapperSettings wrapper;
  ProxyFactory new_proxy = NewProxy;
};

class Wrapper;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  static std::shared_ptr<Manager> Create(std::shared_ptr<SendQueue> send_ch, config::ClientCommonConf client_cfg,
                                         int server_udp_port, ProxyContext ctx);
  static std::shared_ptr<Manager> Create(std::shared_ptr<SendQueue> send_ch, config::ClientCommonConf client_cfg,
                                         int server_udp_port, ProxyContext ctx, ManagerOptions options);
  ~Manager();

  // Applies a new proxy map by difference: changed and vanished proxies stop, new ones start.
  void Reload(const config::ProxyConfMap& proxies);
  // Applies the server's answer to a NewProxy.
  asio::awaitable<Result<void>> StartProxy(std::string name, std::string remote_addr, std::string server_error);
  // Gives a work connection to the proxy it names; closes it when that proxy is not running.
  void HandleWorkConn(const std::string& name, ConnPtr work_conn, msg::StartWorkConn start);
  // Puts the event's message on the send queue, waiting while it is full.
  asio::awaitable<Result<void>> HandleEvent(Event event);
  std::vector<WorkingStatus> GetAllProxyStatus() const;
  // Stops every wrapper and forgets them; their withdrawals are the last messages it sends.
  void Close();

 private:
  struct Outbox;

  Manager(std::shared_ptr<SendQueue> send_ch, config::ClientCommonConf client_cfg, int server_udp_port,
          ProxyContext ctx, ManagerOptions options);
  void closeLocked();

  const std::shared_ptr<SendQueue> send_ch_;
  const config::ClientCommonConf client_cfg_;
  const int server_udp_port_;
  const ProxyContext ctx_;
  const ManagerOptions options_;
  // The wrappers' events in the order they happened, drained into send_ch_ by one task.
  const std::shared_ptr<Outbox> outbox_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Wrapper>> proxies_;
};

}  // namespace kyr::engine::proxy
