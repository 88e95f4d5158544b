// Routing cost per request in a router of 1,000 endpoints on 100 host names (target: median
// below 1 µs), next to a hash lookup of the host name alone; and rendering the index page of
// 1,000 endpoints (target: below 50 ms), next to copying a page of the same size.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "endpoint/router/index_page.h"
#include "endpoint/router/route_table.h"
#include "endpoint/router/router.h"

namespace {

using namespace kyr::endpoint;

constexpr int kHosts = 100;
const std::vector<std::string> kPrefixes{"/",        "/api",          "/api/v2",    "/app",      "/static",
                                         "/assets",  "/v1/users",     "/v1/orders", "/admin",    "/public/files"};

std::string hostName(int i) { return "host-" + std::to_string(i) + ".example.com"; }

struct Request {
  std::string host;
  std::string target;
};

// Requests spread over every host and prefix, with ports, queries and an escape here and there.
std::vector<Request> requests() {
  std::vector<Request> out;
  for (int i = 0; i < 1000; ++i) {
    const std::string& prefix = kPrefixes[(i * 7) % kPrefixes.size()];
    std::string target = prefix + (prefix.ends_with('/') ? "" : "/") + "item-" + std::to_string(i) +
                         (i % 3 == 0 ? "?id=42&sort=asc" : "") + (i % 10 == 0 ? "/caf%C3%A9" : "");
    out.push_back({hostName((i * 13) % kHosts) + (i % 2 ? ":443" : ""), std::move(target)});
  }
  return out;
}

void routeRequest(benchmark::State& state) {
  router::RouteTable table;
  auto handler = http::HandlerFunc([](http::Request&, http::ResponseWriter&) -> kyr::asio::awaitable<void> { co_return; });
  for (int h = 0; h < kHosts; ++h) {
    for (std::size_t p = 0; p < kPrefixes.size(); ++p) {
      table.Add(hostName(h), kPrefixes[p], handler, "endpoint-" + std::to_string(h * 10 + p), kPrefixes[p].size());
    }
  }
  auto reqs = requests();
  std::size_t i = 0;
  std::string scratch;
  for (auto _ : state) {
    const Request& r = reqs[i++ % reqs.size()];
    // What the router does before the handler runs.
    auto path = router::DecodedPath(r.target, scratch);
    std::string redirect = router::CleanPathRedirect(*path, {});
    benchmark::DoNotOptimize(redirect);
    benchmark::DoNotOptimize(table.Match(router::HostWithoutPort(r.host), *path));
  }
}
BENCHMARK(routeRequest)->Repetitions(5)->ReportAggregatesOnly(true);

// Reference: finding the host in a hash map of the same 100 names.
void hostLookupReference(benchmark::State& state) {
  std::unordered_map<std::string, int> hosts;
  for (int h = 0; h < kHosts; ++h) hosts.emplace(hostName(h), h);
  auto reqs = requests();
  std::size_t i = 0;
  for (auto _ : state) {
    const Request& r = reqs[i++ % reqs.size()];
    benchmark::DoNotOptimize(hosts.find(std::string(router::HostWithoutPort(r.host))));
  }
}
BENCHMARK(hostLookupReference)->Repetitions(5)->ReportAggregatesOnly(true);

router::EndpointMap thousandEndpoints(router::AuthProviderMap& providers) {
  providers["page"] = std::make_shared<kyr::console::AuthConfig>();
  providers["page"]->Provider = "auth_page";
  providers["sso"] = std::make_shared<kyr::console::AuthConfig>();
  providers["sso"]->Provider = "oauth2_proxy";
  router::EndpointMap endpoints;
  for (int i = 0; i < 1000; ++i) {
    kyr::console::Endpoint e;
    e.Enabled = i % 5 != 0;
    e.Wan.SubDomain = "host-" + std::to_string(i % kHosts);
    e.Wan.Domain = "example.com";
    e.Wan.Prefix = kPrefixes[i % kPrefixes.size()];
    e.Wan.AuthEnabled = i % 3 != 0;
    e.Wan.AuthProviderName = i % 2 ? "page" : "sso";
    e.Lan.Address = "http://192.168.1." + std::to_string(i % 250) + ":8080/app?x=1&y=<2>";
    endpoints["endpoint <" + std::to_string(i) + ">"] = std::move(e);
  }
  return endpoints;
}

void renderIndexPage(benchmark::State& state) {
  router::AuthProviderMap providers;
  auto endpoints = thousandEndpoints(providers);
  for (auto _ : state) {
    auto page = router::RenderIndexPage(router::IndexRows(endpoints, providers));
    benchmark::DoNotOptimize(page);
  }
  state.SetLabel("page of " + std::to_string(router::RenderIndexPage(router::IndexRows(endpoints, providers)).size()) +
                 " bytes");
}
BENCHMARK(renderIndexPage)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Reference: copying a finished page of the same size.
void copyPageReference(benchmark::State& state) {
  router::AuthProviderMap providers;
  auto endpoints = thousandEndpoints(providers);
  const std::string page = router::RenderIndexPage(router::IndexRows(endpoints, providers));
  for (auto _ : state) {
    std::string copy = page;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(copyPageReference)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
