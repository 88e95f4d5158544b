// Proxy objects of the UDP family: datagrams travel as messages on work connections and
// reach the local UDP service through a forwarder.
#pragma once

#include <mutex>
#include <set>

#include "engine/proxy/base_proxy.h"
#include "engine/proxy/udp_work_session.h"

namespace kyr::engine::proxy {

// What both UDP proxy types share: the resolved local address and how a work connection
// becomes a session.
class UDPFamilyProxy : public Proxy {
 public:
  UDPFamilyProxy(BaseProxy base, std::shared_ptr<const config::ProxyConf> cfg, UdpSessionOptions options = {})
      : base_(std::move(base)), cfg_(std::move(cfg)), options_(options) {}

  asio::awaitable<Result<void>> Run() override;

 protected:
  // The logged, wrapped session for a work connection; null (connection closed) when the
  // encryption layer cannot be made.
  std::shared_ptr<UdpWorkSession> newSession(ConnPtr work_conn);
  asio::awaitable<void> serve(std::shared_ptr<UdpWorkSession> session);

  BaseProxy base_;
  std::shared_ptr<const config::ProxyConf> cfg_;
  UdpSessionOptions options_;
  std::mutex mutex_;
  asio::ip::udp::endpoint local_addr_;
};

// "udp": only the newest work connection is served.
class UDPProxy final : public UDPFamilyProxy {
 public:
  using UDPFamilyProxy::UDPFamilyProxy;
  void Close() override;
  asio::awaitable<void> InWorkConn(ConnPtr work_conn, msg::StartWorkConn start) override;

 private:
  bool closed_ = false;
  std::shared_ptr<UdpWorkSession> session_;
};

// "sudp": every work connection is served until it ends or the proxy closes.
class SUDPProxy final : public UDPFamilyProxy {
 public:
  using UDPFamilyProxy::UDPFamilyProxy;
  void Close() override;
  asio::awaitable<void> InWorkConn(ConnPtr work_conn, msg::StartWorkConn start) override;

 private:
  bool closed_ = false;
  std::set<std::shared_ptr<UdpWorkSession>> sessions_;
};

}  // namespace kyr::engine::proxy
