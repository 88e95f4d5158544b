/*
 * Reads typed proxy credentials back out of a dial's untyped shared values.
 */
#include "engine/net/dial_types.h"

namespace kyr::engine::net {

std::optional<ProxyAuth> ProxyAuthOf(const DialCtx& ctx) {
  auto it = ctx.metas.find(std::string(kProxyAuthKey));
  if (it == ctx.metas.end()) return std::nullopt;
  // The pointer form of any_cast gives null on another type instead of throwing.
  if (const auto* auth = std::any_cast<std::optional<ProxyAuth>>(&it->second)) return *auth;
  return std::nullopt;
}

}  // namespace kyr::engine::net
