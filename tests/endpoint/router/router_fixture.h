// Builds routers over endpoints and sends them requests over an in-memory connection; the LAN
// services, OAuth2 servers and bridges run for real on loopback ports.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "endpoint/http/server.h"
#include "endpoint/router/endpoint_router.h"
#include "support/http_exchange.h"
#include "support/http_test_client.h"
#include "support/run_coroutine.h"
#include "support/stream_pair.h"

namespace kyr::endpoint::router {

// Fixed answers for the two address callbacks in Services(), so tests can predict every value
// derived from them.
inline constexpr const char* kWanIp = "203.0.113.7";
inline constexpr const char* kLanIp = "192.168.1.20";

// An enabled endpoint on `host` (full domain) with `prefix`, serving `address`.
inline console::Endpoint MakeEndpoint(std::string host, std::string prefix, std::string address) {
  console::Endpoint e;
  e.Enabled = true;
  e.Type = "http";
  e.Wan.Domain = std::move(host);
  e.Wan.Prefix = std::move(prefix);
  e.Lan.Address = std::move(address);
  return e;
}

// Works on its own copy of the endpoint, so calls can be nested around MakeEndpoint. The provider
// is a key into the provider map, not a type, and is not checked here, which lets a test name one
// that does not exist.
inline console::Endpoint WithAuth(console::Endpoint e, std::string provider, std::vector<std::string> bypass = {}) {
  e.Wan.AuthEnabled = true;
  e.Wan.AuthProviderName = std::move(provider);
  e.Wan.PrefixToBypassAuth = std::move(bypass);
  return e;
}

inline std::shared_ptr<console::AuthConfig> MakeProvider(std::string type, console::CustomMap config) {
  auto p = std::make_shared<console::AuthConfig>();
  p->Provider = std::move(type);
  p->Config = std::move(config);
  return p;
}

// Holds the state that routers of one test share. Build passes Services() to the router factory,
// and Send and Get then run requests against the resulting handler on ioc_. Handlers must not be
// used after the fixture is gone, since the error-log callback writes into its proxy_errors_
// member.
class RouterFixture : public ::testing::Test {
 protected:
  // The limit of 2^40, about 1.1 trillion, keeps ordinary tests far from the allowance callback,
  // which fails the test. The 64-bit type is needed because shifting a plain int by 40 is
  // undefined.
  RouterFixture() { statistics_.UpdateLimit(std::int64_t{1} << 40); }

  RouterServices Services() {
    return RouterServices{
        .bridges = bridges_,
        .oauth2 = oauth2_,
        .statistics = statistics_,
        .requests = *requests_,
        .wan_ip = [] { return Result<std::string>(kWanIp); },
        .lan_ip = [] { return Result<std::string>(kLanIp); },
        .proxy_error_log = [this](std::string_view line) { proxy_errors_.emplace_back(line); },
    };
  }

  // Returns the failure instead of reporting it, for tests that expect a configuration to be
  // refused.
  Result<http::HandlerPtr> Build(const EndpointMap& endpoints, const AuthProviderMap& providers = {},
                                 const HeaderRules& global_headers = {}) {
    return GetProxyMultipleEndpoints(endpoints, global_headers, providers, Services());
  }

  http::HandlerPtr MustBuild(const EndpointMap& endpoints, const AuthProviderMap& providers = {},
                             const HeaderRules& global_headers = {}) {
    auto built = Build(endpoints, providers, global_headers);
    // The streamed message is evaluated only when the check fails, so error() is never called on a
    // successful result.
    EXPECT_TRUE(built.has_value()) << built.error().Text();
    // The failed check does not end the test, so the caller goes on with a null handler.
    return built ? *built : nullptr;
  }

  // Sends one raw request on a fresh connection served by `handler` and reads the answer.
  test::HttpTestResponse Send(const http::HandlerPtr& handler, const std::string& raw) {
    return test::ExchangeOnce(ioc_, handler, raw);
  }

  // A GET to `host` with extra header lines ("Name: value\r\n" each).
  test::HttpTestResponse Get(const http::HandlerPtr& handler, const std::string& host, const std::string& target,
                             const std::string& headers = "") {
    // The last "\r\n" is the blank line that ends the header block. An extra header without its
    // own line ending would use it up and leave the request unfinished.
    return Send(handler, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers + "\r\n");
  }

  // Declared first because bridges_ is built from its executor. Members are destroyed in reverse
  // order, so it also outlives the bridge store.
  asio::io_context ioc_;
  usage::Statistics statistics_{[] { ADD_FAILURE() << "allowance reached"; }};
  // Services() dereferences the limiter held at that moment, so a test that wants another limit
  // must replace it before building its router.
  std::unique_ptr<usage::RequestLimiter> requests_ = std::make_unique<usage::RequestLimiter>(1000);
  // Both streams must be declared before bridges_, whose options keep pointers to them.
  std::ostringstream bridge_out_;
  std::ostringstream bridge_log_;
  std::shared_ptr<BridgeStore> bridges_ =
      std::make_shared<BridgeStore>(ioc_.get_executor(), bridge::tcp2ws::Options{.out = &bridge_out_, .log = &bridge_log_});
  std::shared_ptr<OAuth2Store> oauth2_ = std::make_shared<OAuth2Store>();
  std::vector<std::string> proxy_errors_;
};

}  // namespace kyr::endpoint::router
