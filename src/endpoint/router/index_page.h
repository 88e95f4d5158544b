// The index page: a table of every endpoint of the router with links to its public and LAN
// addresses and, for providers that have one, to its sign-out path.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "console/agent.h"
#include "endpoint/http/handler.h"
#include "endpoint/router/provider_auth.h"

namespace kyr::endpoint::router {

using EndpointMap = std::map<std::string, console::Endpoint>;

// One row of the page.
struct IndexPage {
  bool Enabled = false;
  std::string Name;
  std::string Wan;     // full domain followed by the prefix
  std::string WanURL;  // "https://" + Wan
  std::string Lan;     // the LAN address as configured
  bool AuthEnabled = false;
  std::string SignOut;  // sign-out URL, or empty

  friend bool operator==(const IndexPage&, const IndexPage&) = default;
};

// The rows of every endpoint that is not internal, disabled ones included, sorted by name.
std::vector<IndexPage> IndexRows(const EndpointMap& endpoints, const AuthProviderMap& providers);

// The HTML document; every value is escaped, and a link whose address is not http, https or
// mailto points nowhere, so a configured address cannot run script in a visitor's browser.
std::string RenderIndexPage(const std::vector<IndexPage>& rows);

// Answers every request with the page, rendered on the first request and kept.
class IndexPageHandler final : public http::Handler {
 public:
  IndexPageHandler(EndpointMap endpoints, AuthProviderMap providers)
      : Endpoints(std::move(endpoints)), AuthProviders(std::move(providers)) {}

  asio::awaitable<void> Serve(http::Request& req, http::ResponseWriter& w) override;

  const EndpointMap Endpoints;
  const AuthProviderMap AuthProviders;

 private:
  const std::string& page();

  std::once_flag rendered_;
  std::string data_;
};

}  // namespace kyr::endpoint::router
