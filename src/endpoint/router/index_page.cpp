/*
 * Turns the endpoint map into an HTML table in two steps: first plain row values, then markup in
 * which those values are escaped. Both steps run when the handler gets its first request, and
 * later requests read the stored text. The handler holds its own copies of both maps, so entries
 * added to or removed from the caller's maps afterwards do not reach the page.
 */
#include "endpoint/router/index_page.h"

#include <boost/beast/core/string.hpp>

#include <cstdio>

#include "common/http_text.h"
#include "endpoint/auth/auth_page.h"

namespace kyr::endpoint::router {
namespace {

constexpr std::string_view kOAuth2SignOut = "/oauth2/sign_out";

// An empty result means there is no sign-out address to offer: auth is off, the provider is
// missing or null, or its type is neither of the two handled here.
std::string signOutPath(const console::Endpoint& endpoint, const AuthProviderMap& providers) {
  if (!endpoint.Wan.AuthEnabled || endpoint.Wan.AuthProviderName.empty()) return {};
  auto it = providers.find(endpoint.Wan.AuthProviderName);
  if (it == providers.end() || it->second == nullptr) return {};
  if (it->second->Provider == "auth_page") return std::string(auth::kSignOutPath);
  // The OAuth2 server's own sign-out, wherever its other pages live.
  if (it->second->Provider == "oauth2_proxy") return std::string(kOAuth2SignOut);
  return {};
}

// A link target as it may stand in the page: addresses with a scheme other than http, https
// or mailto (javascript:, data:, ...) are replaced, as HTML templates do.
std::string safeHref(std::string_view url) {
  // A colon counts as the end of a scheme only when no "/", "?" or "#" comes before it. So "/a:b"
  // is kept as a relative address, "javascript:x" becomes "#", and so does "localhost:8080",
  // because "localhost" is read as the scheme.
  auto colon = url.find(':');
  auto first_special = url.find_first_of("/?#");
  if (colon != std::string_view::npos && (first_special == std::string_view::npos || colon < first_special)) {
    std::string_view scheme = url.substr(0, colon);
    if (!boost::beast::iequals(scheme, "http") && !boost::beast::iequals(scheme, "https") &&
        !boost::beast::iequals(scheme, "mailto")) {
      return "#";
    }
  }
  return common::HtmlEscape(url);
}

// The six column headings must stay in step with the six cells RenderIndexPage writes for each
// row.
constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Endpoints</title>
<style>
body { font-family: sans-serif; margin: 2em; color: #222; }
a { color: #1a5fd0; text-decoration: none; }
a:hover { text-decoration: underline; }
table { border-collapse: collapse; width: 100%; border-bottom: 2px solid #2b2f36; }
thead tr { background-color: #2b2f36; color: #fff; text-align: left; }
th, td { padding: 0.6em 1em; }
tbody tr:nth-of-type(even) { background-color: #f0f2f5; }
.enabled { color: #1a5fd0; }
</style>
</head>
<body>
<table>
<thead>
<tr><th>Enabled</th><th>Name</th><th>Auth</th><th>WAN</th><th>LAN</th><th>Action</th></tr>
</thead>
<tbody>
)";

constexpr std::string_view kTail = R"(</tbody>
</table>
</body>
</html>
)";

// A large blue circle and a padlock.
constexpr std::string_view kEnabledSymbol = "<span class=\"enabled\" title=\"enabled\">&#x1F535;</span>";
constexpr std::string_view kAuthSymbol = "<span title=\"authentication\">&#x1F512;</span>";

}  // namespace

std::vector<IndexPage> IndexRows(const EndpointMap& endpoints, const AuthProviderMap& providers) {
  std::vector<IndexPage> rows;
  rows.reserve(endpoints.size());
  // The map is ordered by name, which is the order of the rows.
  for (const auto& [name, endpoint] : endpoints) {
    if (endpoint.IsInternal) continue;
    IndexPage row;
    row.Enabled = endpoint.Enabled;
    row.Name = name;
    row.Wan = endpoint.GetFullDomain() + endpoint.Wan.Prefix;
    row.WanURL = "https://" + row.Wan;
    row.Lan = endpoint.Lan.Address;
    row.AuthEnabled = endpoint.Wan.AuthEnabled;
    if (std::string path = signOutPath(endpoint, providers); !path.empty()) {
      std::string_view wan = row.Wan;
      if (wan.ends_with('/')) wan.remove_suffix(1);
      row.SignOut = "https://" + std::string(wan) + path;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string RenderIndexPage(const std::vector<IndexPage>& rows) {
  std::string page(kHead);
  // The 512 bytes per row are only an estimate; longer rows make the string grow.
  page.reserve(kHead.size() + kTail.size() + rows.size() * 512);
  for (const auto& row : rows) {
    page += "<tr><td>";
    if (row.Enabled) page += kEnabledSymbol;
    page += "</td><td>";
    page += common::HtmlEscape(row.Name);
    page += "</td><td>";
    if (row.AuthEnabled) page += kAuthSymbol;
    page += "</td><td><a href=\"";
    page += safeHref(row.WanURL);
    page += "\">";
    page += common::HtmlEscape(row.Wan);
    page += "</a></td><td><a href=\"";
    page += safeHref(row.Lan);
    page += "\">";
    page += common::HtmlEscape(row.Lan);
    page += "</a></td><td>";
    if (row.AuthEnabled) {
      page += "<a href=\"";
      page += safeHref(row.SignOut);
      page += "\">Sign Out</a>";
    }
    page += "</td></tr>\n";
  }
  page += kTail;
  return page;
}

const std::string& IndexPageHandler::page() {
  // Concurrent first requests wait here until one of them has rendered. The text is not changed
  // after that, so the returned reference can be read without a lock.
  std::call_once(rendered_, [this] { data_ = RenderIndexPage(IndexRows(Endpoints, AuthProviders)); });
  return data_;
}

asio::awaitable<void> IndexPageHandler::Serve(http::Request&, http::ResponseWriter& w) {
  const std::string& body = page();
  w.Header().set(http::bhttp::field::content_type, "text/html; charset=utf-8");
  w.WriteHeader(200);
  // The 200 status has already been given to the writer, so a failed write can only be logged.
  if (auto written = co_await w.WriteString(body); !written) {
    std::printf("error on writing index page, %s\n", written.error().Text().c_str());
    std::fflush(stdout);
  }
}

}  // namespace kyr::endpoint::router
