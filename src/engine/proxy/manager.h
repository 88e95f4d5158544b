// The proxy manager of one control connection: one wrapper per configured proxy, answers and
// work connections routed to it by proxy name, and the wrappers' messages forwarded to the
// control connection's send queue.
#pragma once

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

class Wrapper;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  static std::shared_ptr<Manager> Create(std::shared_ptr<SendQueue> send_ch, config::ClientCommonConf client_cfg,
                                         int server_udp_port, ProxyContext ctx);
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
  // Stops every wrapper and forgets them.
  void Close();

 private:
  Manager(std::shared_ptr<SendQueue> send_ch, config::ClientCommonConf client_cfg, int server_udp_port,
          ProxyContext ctx);

  const std::shared_ptr<SendQueue> send_ch_;
  const config::ClientCommonConf client_cfg_;
  const int server_udp_port_;
  const ProxyContext ctx_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Wrapper>> proxies_;
};

}  // namespace kyr::engine::proxy
