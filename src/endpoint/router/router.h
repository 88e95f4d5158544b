// The request router of one plug-in: picks the route by host name and path prefix.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "endpoint/http/handler.h"
#include "endpoint/router/route_table.h"

namespace kyr::endpoint::router {

// Answers a path that is not in clean form with 301 to its clean form before any route is
// tried, a target that does not decode with 400, and a request no route takes with 404
// "404 page not found". The request goes to its route unchanged: the prefix stays in the path.
class Router final : public http::Handler {
 public:
  explicit Router(RouteTable table) : table_(std::move(table)) {}

  asio::awaitable<void> Serve(http::Request& req, http::ResponseWriter& w) override;

  const RouteTable& Table() const { return table_; }

 private:
  RouteTable table_;
};

// The decoded path of a request target ("%20" becomes a blank); empty when an escape is broken.
// `scratch` holds the text when it had to be decoded.
std::optional<std::string_view> DecodedPath(std::string_view target, std::string& scratch);

// Where an unclean path is sent: its cleaned, escaped form with the raw query kept. Empty when
// `path` is already clean.
std::string CleanPathRedirect(std::string_view path, std::string_view raw_query);

}  // namespace kyr::endpoint::router
