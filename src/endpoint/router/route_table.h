// The routes of one router: each maps a host name and a path prefix to a handler. Routes are
// grouped per host, so a request only walks the few routes of its own host.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "endpoint/http/handler.h"

namespace kyr::endpoint::router {

class RouteTable {
 public:
  struct Route {
    std::string prefix;
    http::HandlerPtr handler;
    // Sort key: routes with a larger rank are tried first, then by endpoint name, then in
    // the order they were added.
    std::size_t rank = 0;
    std::string endpoint;
    std::size_t seq = 0;
  };

  // Adds a route for requests to `host` whose path begins with `prefix` (a plain string
  // prefix: "/app" also matches "/application").
  void Add(std::string host, std::string prefix, http::HandlerPtr handler, std::string endpoint, std::size_t rank);

  // The handler of the first route for `host` (no port) whose prefix begins `path`; null
  // when none matches.
  http::Handler* Match(std::string_view host, std::string_view path) const;

  // The routes of `host` in the order they are tried.
  const std::vector<Route>* RoutesOf(std::string_view host) const;
  std::size_t Size() const { return size_; }

 private:
  struct HostHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::vector<Route>, HostHash, std::equal_to<>> hosts_;
  std::size_t size_ = 0;
};

// The Host header without its ":port"; a bracketed IPv6 literal keeps its brackets.
std::string_view HostWithoutPort(std::string_view host);

}  // namespace kyr::endpoint::router
