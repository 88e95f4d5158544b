#include "engine/proxy/proxy.h"

namespace kyr::engine::proxy {

ProxyPtr NewProxy(const ProxyContext&, std::shared_ptr<const config::ProxyConf>, int, const config::ClientCommonConf&) {
  return nullptr;
}

}  // namespace kyr::engine::proxy
