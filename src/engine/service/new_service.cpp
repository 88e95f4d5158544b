/*
 * Puts together a service with its own io_context and the real proxy manager. NewService passes a
 * factory to Service::Create, and the factory wraps each proxy::Manager in an adapter for the
 * control connection.
 */
#include "engine/proxy/manager.h"
#include "engine/service/service.h"

namespace kyr::engine::service {

namespace {

// Lets the control code use proxy::Manager through its own interface; each call is forwarded
// unchanged.
class ManagerAdapter final : public control::ProxyManager {
 public:
  explicit ManagerAdapter(std::shared_ptr<proxy::Manager> m) : m_(std::move(m)) {}
  void Reload(const config::ProxyConfMap& proxies) override { m_->Reload(proxies); }
  asio::awaitable<Result<void>> StartProxy(std::string name, std::string remote_addr,
                                           std::string server_error) override {
    // Not a coroutine itself: the caller awaits the manager's awaitable directly.
    return m_->StartProxy(std::move(name), std::move(remote_addr), std::move(server_error));
  }
  void HandleWorkConn(const std::string& name, ConnPtr work_conn, msg::StartWorkConn start) override {
    m_->HandleWorkConn(name, std::move(work_conn), std::move(start));
  }
  void Close() override { m_->Close(); }

 private:
  std::shared_ptr<proxy::Manager> m_;
};

}  // namespace

control::ProxyManagerFactory ProxyManagerOfThisBuild() {
  return [](std::shared_ptr<proxy::SendQueue> send_ch, const config::ClientCommonConf& client_cfg,
            int server_udp_port, proxy::ProxyContext ctx) -> std::shared_ptr<control::ProxyManager> {
    return std::make_shared<ManagerAdapter>(
        proxy::Manager::Create(std::move(send_ch), client_cfg, server_udp_port, std::move(ctx)));
  };
}


Result<std::shared_ptr<Service>> NewService(config::ProxyConfMap pxy_cfgs, control::VisitorConfMap visitor_cfgs,
                                            std::string cfg_file, config::ClientCommonConf cfg) {
  auto ioc = std::make_shared<asio::io_context>();
  ServiceDeps deps;
  deps.manager_factory = ProxyManagerOfThisBuild();
  auto service = Service::Create(ioc->get_executor(), std::move(pxy_cfgs), std::move(visitor_cfgs),
                                 std::move(cfg_file), std::move(cfg), std::move(deps));
  // The service keeps the io_context its executor belongs to, and RunBlocking refuses to work
  // without it. After a failed Create the context goes away with this function.
  if (service) (*service)->own_ioc_ = std::move(ioc);
  return service;
}

}  // namespace kyr::engine::service
