/*
 * Caches proxies by provider name, holding the lock while one is made so that concurrent callers
 * share it.
 */
#include "endpoint/router/oauth2_store.h"

#include "endpoint/auth/oauth2_proxy.h"

namespace kyr::endpoint::router {

Result<http::HandlerPtr> OAuth2Store::Get(const std::string& provider, const std::string& server) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(provider);
  if (it != entries_.end() && it->second.server == server) return it->second.proxy;
  auto proxy = auth::GetOAuth2Proxy(server);
  // A failure leaves any earlier entry in place.
  if (!proxy) return Fail(proxy.error());
  entries_.insert_or_assign(provider, Entry{server, *proxy});
  return *proxy;
}

}  // namespace kyr::endpoint::router
