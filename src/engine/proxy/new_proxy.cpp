/*
 * Maps the configured proxy type to the object that serves it. The five stream types share one
 * class, xtcp, udp and sudp have their own, and both a null configuration and an unknown type give
 * a null pointer.
 */
#include <string_view>

#include "engine/proxy/proxy.h"
#include "engine/proxy/tcp_proxies.h"
#include "engine/proxy/udp_proxies.h"

namespace kyr::engine::proxy {

ProxyPtr NewProxy(const ProxyContext& ctx, std::shared_ptr<const config::ProxyConf> cfg, int server_udp_port,
                  const config::ClientCommonConf& client_cfg) {
  if (!cfg) return nullptr;
  const auto& base_info = cfg->GetBaseInfo();
  BaseProxy base{client_cfg, server_udp_port, nullptr, ctx};
  // The limiter belongs to the proxy, not to a connection, so concurrent work connections share
  // one budget. Zero or less leaves the pointer null, which means unlimited.
  if (auto bytes = base_info.BandwidthLimit.Bytes(); bytes > 0) {
    base.limiter = std::make_shared<BandwidthLimiter>(bytes, bytes);
  }
  std::string_view type = base_info.ProxyType;
  if (type == "tcp" || type == "tcpmux" || type == "http" || type == "https" || type == "stcp") {
    return std::make_shared<TCPFamilyProxy>(std::move(base), std::move(cfg));
  }
  if (type == "xtcp") return std::make_shared<XTCPProxy>(std::move(base), std::move(cfg));
  if (type == "udp") return std::make_shared<UDPProxy>(std::move(base), std::move(cfg));
  if (type == "sudp") return std::make_shared<SUDPProxy>(std::move(base), std::move(cfg));
  return nullptr;
}

}  // namespace kyr::engine::proxy
