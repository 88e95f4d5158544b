// A proxy object serves the work connections that the tunnel server opens for one configured
// proxy: it prepares the local side when the server accepts the proxy and hands every work
// connection to the local service or to a plug-in.
#pragma once

#include <memory>

#include "common/asio.h"
#include "common/result.h"
#include "engine/config/client_common_conf.h"
#include "engine/config/proxy_conf.h"
#include "engine/io/stream.h"
#include "engine/log/logger.h"
#include "engine/msg/message.h"

namespace kyr::engine::proxy {

// What a proxy inherits from its wrapper: where its tasks run and the logger whose prefix ends
// with "[<proxy name>] ".
struct ProxyContext {
  asio::any_io_executor executor;
  std::shared_ptr<log::Logger> logger;
};

class Proxy {
 public:
  virtual ~Proxy() = default;
  // Prepares the local side (plug-in, local UDP address). Called each time the server
  // accepts the proxy; a second call must not leak what the first one made.
  virtual asio::awaitable<Result<void>> Run() = 0;
  // Releases what Run made; ends the proxy's UDP tasks. Safe to call more than once.
  virtual void Close() = 0;
  // Serves one work connection and owns it from the call on.
  virtual asio::awaitable<void> InWorkConn(ConnPtr work_conn, msg::StartWorkConn start) = 0;
};

using ProxyPtr = std::shared_ptr<Proxy>;

// Nothing for a configuration type this build does not serve.
ProxyPtr NewProxy(const ProxyContext& ctx, std::shared_ptr<const config::ProxyConf> cfg, int server_udp_port,
                  const config::ClientCommonConf& client_cfg);

}  // namespace kyr::engine::proxy
