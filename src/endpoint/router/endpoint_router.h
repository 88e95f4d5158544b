// The HTTP handler of one endpoint plug-in: traffic metering, gzip compression and the request
// limit around a router over the plug-in's endpoints, each endpoint reached through its auth
// provider and its base handler (reverse proxy, file browser, WebSocket bridge or index page).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "console/agent.h"
#include "endpoint/http/handler.h"
#include "endpoint/router/bridge_store.h"
#include "endpoint/router/index_page.h"
#include "endpoint/router/oauth2_store.h"
#include "endpoint/router/provider_auth.h"
#include "endpoint/router/route_table.h"
#include "usage/request_limiter.h"
#include "usage/statistics.h"

namespace kyr::endpoint::router {

using HeaderRules = std::map<std::string, std::string>;

// The process-wide objects a router uses. The agent's runtime owns them and hands them to the
// plug-in creators, which pass them here; every router of the process shares them. Both stores
// must be set.
struct RouterServices {
  std::shared_ptr<BridgeStore> bridges;
  std::shared_ptr<OAuth2Store> oauth2;
  usage::Statistics& statistics;
  usage::RequestLimiter& requests;
  // The agent's public and LAN addresses, looked up once per router (the public one asks a
  // web service, so a router is built off the I/O threads). An empty function gives "".
  std::function<Result<std::string>()> wan_ip;
  std::function<Result<std::string>()> lan_ip;
  // Runs the file endpoints' file system calls; each file endpoint makes its own when null.
  std::shared_ptr<asio::thread_pool> file_pool;
  // Receives the reverse proxies' "http: proxy error: ..." lines; standard error when empty.
  std::function<void(std::string_view line)> proxy_error_log;
};

// Builds the handler over the enabled endpoints of `endpoints`. Fails with
// "error on endpoint[<name>] setup, error:<cause>" for the first endpoint (by name) whose LAN
// address does not parse, whose bridge cannot start or whose OAuth2 proxy cannot be made.
Result<http::HandlerPtr> GetProxyMultipleEndpoints(const EndpointMap& endpoints, const HeaderRules& global_headers,
                                                   const AuthProviderMap& providers, const RouterServices& services);

// What updateProxy needs besides the endpoint: shared by all endpoints of one router.
struct RouteContext {
  const EndpointMap& endpoints;
  const HeaderRules& global_headers;
  const AuthProviderMap& providers;
  const RouterServices& services;
  std::string wan_ip;
  std::string lan_ip;
  // Every index-page endpoint of a router shows the same page: one handler serves them all.
  std::shared_ptr<IndexPageHandler> index_page;
};

// Adds the routes of one endpoint to `router`: its bypass prefixes (straight to the base
// handler), its OAuth2 provider's prefix, then its own prefix ("/" when empty) through its
// auth provider. Among endpoints of one host, longer prefixes are tried first, then endpoint
// names in order; an endpoint's bypass and provider routes always come before its own route.
Result<void> updateProxy(RouteTable* router, const std::string& name, const console::Endpoint& endpoint,
                         RouteContext& context);

}  // namespace kyr::endpoint::router
