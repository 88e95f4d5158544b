/*
 * Keeps each host's routes sorted at insertion, so that lookup can stop at the first matching
 * prefix.
 */
#include "endpoint/router/route_table.h"

#include <algorithm>
#include <tuple>

namespace kyr::endpoint::router {

void RouteTable::Add(std::string host, std::string prefix, http::HandlerPtr handler, std::string endpoint,
                     std::size_t rank) {
  auto& routes = hosts_[std::move(host)];
  // The running route count doubles as the sequence number that breaks ties.
  Route route{std::move(prefix), std::move(handler), rank, std::move(endpoint), size_++};
  // The ranks are swapped between the two sides to sort them downwards: rank 9 comes before rank
  // 4, while names and sequence numbers go upwards.
  auto before = [](const Route& a, const Route& b) {
    return std::tie(b.rank, a.endpoint, a.seq) < std::tie(a.rank, b.endpoint, b.seq);
  };
  // Kept in order as routes arrive, so matching is a plain walk.
  routes.insert(std::upper_bound(routes.begin(), routes.end(), route, before), std::move(route));
}

http::Handler* RouteTable::Match(std::string_view host, std::string_view path) const {
  auto it = hosts_.find(host);
  if (it == hosts_.end()) return nullptr;
  for (const auto& route : it->second) {
    if (path.starts_with(route.prefix)) return route.handler.get();
  }
  return nullptr;
}

const std::vector<RouteTable::Route>* RouteTable::RoutesOf(std::string_view host) const {
  auto it = hosts_.find(host);
  return it == hosts_.end() ? nullptr : &it->second;
}

std::string_view HostWithoutPort(std::string_view host) {
  // The colons inside an IPv6 literal are not port separators: "[::1]:8080" gives "[::1]".
  if (host.starts_with('[')) {
    auto close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  return host.substr(0, host.find(':'));
}

}  // namespace kyr::endpoint::router
