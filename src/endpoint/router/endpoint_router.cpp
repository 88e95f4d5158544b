/*
 * Builds the handler that serves all enabled endpoints. For each one, updateProxy gets a base
 * handler chosen by the kind of LAN address, wraps it in authentication if asked, and adds its
 * routes to a table; the finished table becomes a router inside the shared middlewares. One
 * RouteContext passes through all endpoints, carrying the agent's addresses and the index page
 * once it is built. A setup error in one endpoint fails the whole build, while an unusable proxy
 * target only makes that endpoint answer 502.
 */
#include "endpoint/router/endpoint_router.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "endpoint/file_browser/file_browser.h"
#include "endpoint/http/gzip.h"
#include "endpoint/middleware/agent_addresses.h"
#include "endpoint/middleware/header_rules.h"
#include "endpoint/middleware/measure_traffic.h"
#include "endpoint/middleware/rate_limiter.h"
#include "endpoint/reverse_proxy/reverse_proxy.h"
#include "endpoint/router/router.h"

namespace kyr::endpoint::router {
namespace {

constexpr std::string_view kFileScheme = "file://";

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Stands in for a reverse proxy whose target it cannot reach at all (a scheme other than http
// and https, no host): every request fails as a proxy error, and the other endpoints go on.
http::HandlerPtr unreachableTarget(std::string error, std::function<void(std::string_view)> log) {
  // The log line is composed once here and repeated for each request.
  return http::HandlerFunc([line = "http: proxy error: " + std::move(error), log = std::move(log)](
                               http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> {
    if (log) {
      log(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    w.WriteHeader(502);
    co_return;
  });
}

http::HandlerPtr reverseProxyTo(const std::string& target, const console::Endpoint& endpoint,
                                const RouteContext& context) {
  reverse_proxy::ReverseProxyOptions options;
  options.insecure = endpoint.Lan.Insecure;
  options.global_headers = context.global_headers;
  options.local_headers = endpoint.Lan.Headers;
  options.apply_rules = [](http::Request& req, const reverse_proxy::HeaderRules& rules) {
    middleware::UpdateHeaders(req, rules);
  };
  options.addresses = {context.wan_ip, context.lan_ip};
  options.error_log = context.services.proxy_error_log;
  auto proxy = reverse_proxy::GetReverseProxy(target, std::move(options));
  // Turned into a handler instead of an error, because an error would make
  // GetProxyMultipleEndpoints give up on every endpoint.
  if (!proxy) return unreachableTarget(proxy.error().Text(), context.services.proxy_error_log);
  return *proxy;
}

Result<http::HandlerPtr> baseHandler(const std::string& name, const console::Endpoint& endpoint,
                                     RouteContext& context) {
  // Checked before the address is parsed, so an index page endpoint works with an empty or invalid
  // address.
  if (endpoint.IsIndexPage) {
    if (!context.index_page) {
      // Built for the first endpoint that needs it and kept in the context, so later index page
      // endpoints share one handler.
      context.index_page = std::make_shared<IndexPageHandler>(context.endpoints, context.providers);
    }
    return context.index_page;
  }

  const std::string& address = endpoint.Lan.Address;
  // Also accepts an address without a scheme, such as "nas/app". It then reaches the last return,
  // where the stricter parse refuses it and the endpoint answers 502.
  auto url = boost::urls::parse_uri_reference(address);
  if (!url) return Fail("parse \"" + address + "\": " + url.error().message());
  const std::string scheme = lowerCase(url->scheme());

  if (scheme == "file") {
    file_browser::FileBrowserOptions options;
    options.addresses = {context.wan_ip, context.lan_ip};
    options.pool = context.services.file_pool;
    return file_browser::NewHandlerWithMiddleware(address.substr(std::min(address.size(), kFileScheme.size())),
                                                  std::move(options));
  }
  if (scheme == "tcp") {
    std::string tcp_address(url->encoded_host_and_port());
    auto bridge = context.services.bridges->Create(name, tcp_address);
    if (!bridge) {
      return Fail("error on creating local websocket server to listen a tcp port. tcp_address:" + tcp_address +
                  ", error:" + bridge.error().Text());
    }
    std::string target = "http://" + *bridge + std::string(url->encoded_path());
    if (url->has_query()) target += "?" + std::string(url->encoded_query());
    return reverseProxyTo(target, endpoint, context);
  }
  // Takes every other scheme too; those that are not http or https end in the 502 handler.
  return reverseProxyTo(address, endpoint, context);
}

}  // namespace

// Adds up to three kinds of route for one endpoint: the bypass prefixes, the auth provider's own
// prefix, and last the endpoint's prefix.
Result<void> updateProxy(RouteTable* router, const std::string& name, const console::Endpoint& endpoint,
                         RouteContext& context) {
  if (router == nullptr) return Fail("router can not be nil");
  auto base = baseHandler(name, endpoint, context);
  if (!base) return Fail(base.error());

  const std::string host = endpoint.GetFullDomain();
  const std::string prefix = endpoint.Wan.Prefix.empty() ? "/" : endpoint.Wan.Prefix;
  // Routes that must win over the endpoint's own route rank at least as high as it.
  auto before_own = [&](const std::string& p) { return std::max(p.size(), prefix.size()); };

  http::HandlerPtr handler = *base;
  if (endpoint.Wan.AuthEnabled) {
    for (const auto& bypass : endpoint.Wan.PrefixToBypassAuth) {
      // Every path starts with the empty prefix: a blank entry would unprotect the endpoint.
      if (bypass.empty()) continue;
      // Gets the base handler, so requests here skip authentication. With the endpoint at "/app/"
      // (5), a bypass of "/api" (4) ranks 5 and "/app/public" ranks 11.
      router->Add(host, bypass, *base, name, before_own(bypass));
    }
    auto protected_handler = ProtectWithProvider(endpoint.Wan.AuthProviderName, context.providers, *base,
                                                 *context.services.oauth2);
    // Bypass routes may already be in the table at this point; the caller drops the whole table on
    // an error.
    if (!protected_handler) return Fail(protected_handler.error());
    if (protected_handler->provider_proxy) {
      // The provider's prefix is routed to its proxy directly, not through the protected handler.
      router->Add(host, protected_handler->provider_prefix, protected_handler->provider_proxy, name,
                  before_own(protected_handler->provider_prefix));
    }
    // From here on the endpoint's own route leads through authentication; without AuthEnabled it
    // keeps the base handler.
    handler = std::move(protected_handler->handler);
  }
  router->Add(host, prefix, std::move(handler), name, prefix.size());
  return {};
}

Result<http::HandlerPtr> GetProxyMultipleEndpoints(const EndpointMap& endpoints, const HeaderRules& global_headers,
                                                   const AuthProviderMap& providers, const RouterServices& services) {
  // Looked up once, so all endpoints and the rate limiter work with the same addresses.
  auto addresses = middleware::LookupAgentAddresses(services.wan_ip, services.lan_ip);
  RouteContext context{endpoints, global_headers, providers, services, addresses.wan, addresses.lan, nullptr};
  RouteTable table;
  for (const auto& [name, endpoint] : endpoints) {
    // Skipped before any setup, so a bad address in a disabled endpoint does not fail the build
    // and no bridge is started for it.
    if (!endpoint.Enabled) continue;
    if (auto added = updateProxy(&table, name, endpoint, context); !added) {
      return Fail("error on endpoint[" + name + "] setup, error:" + added.error().Text());
    }
  }
  http::HandlerPtr router = std::make_shared<Router>(std::move(table));
  // The lambdas below capture these two by reference, so the caller's objects must be alive
  // whenever a lambda runs; the addresses are copied.
  usage::Statistics& statistics = services.statistics;
  usage::RequestLimiter& requests = services.requests;
  return http::Chain(std::move(router),
                     {
                         [&statistics](http::HandlerPtr next) {
                           return middleware::MiddlewareMeasureTraffic(std::move(next), statistics);
                         },
                         http::GzipMiddleware(),
                         [&requests, addresses](http::HandlerPtr next) {
                           return middleware::MiddlewareRateLimiter(std::move(next), requests, addresses);
                         },
                     });
}

}  // namespace kyr::endpoint::router
