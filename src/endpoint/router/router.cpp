/*
 * Takes a request through three steps: decode the path, redirect it if it is not clean, then match
 * host and path against the table. Decoding comes first so that escaped dots and slashes are
 * judged like plain ones: "/a/%2E%2E/b" is seen as "/a/../b" and redirected. Matching uses the
 * decoded path too, so "/%61pp" can take an "/app" route.
 */
#include "endpoint/router/router.h"

#include "common/path_clean.h"

namespace kyr::endpoint::router {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters a path may carry unescaped.
bool pathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

// Only "//", "." and ".." segments and a missing leading "/" make a path unclean; checking for
// them first keeps the common request free of allocations.
bool mayNeedCleaning(std::string_view path) {
  if (!path.starts_with('/')) return true;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    std::string_view rest = path.substr(i + 1);
    if (rest.starts_with('/') || rest == "." || rest == ".." || rest.starts_with("./") || rest.starts_with("../"))
      return true;
  }
  return false;
}

}  // namespace

std::optional<std::string_view> DecodedPath(std::string_view target, std::string& scratch) {
  std::string_view path = target.substr(0, target.find('?'));
  // An absolute-form target ("http://host/p") is routed by its path.
  if (!path.starts_with('/')) {
    if (auto scheme_end = path.find("://"); scheme_end != std::string_view::npos) {
      auto slash = path.find('/', scheme_end + 3);
      path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
  }
  // Without escapes the result points into `target`, otherwise into `scratch`, so both must
  // outlive it.
  if (path.find('%') == std::string_view::npos) return path;
  scratch.clear();
  scratch.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      scratch.push_back(path[i]);
      continue;
    }
    // An escape needs two hex digits after the "%": "%2F" gives 2 * 16 + 15 = 47, a "/", while a
    // path ending in "%2" is refused.
    if (i + 2 >= path.size()) return std::nullopt;
    int hi = hexValue(path[i + 1]);
    int lo = hexValue(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    scratch.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return std::string_view(scratch);
}

std::string CleanPathRedirect(std::string_view path, std::string_view raw_query) {
  if (!mayNeedCleaning(path)) return {};
  std::string clean = common::CleanUrlPath(path);
  // The check above is only a quick filter. Redirecting a path to itself would send the client
  // round in a loop.
  if (clean == path) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string location;
  location.reserve(clean.size() + raw_query.size() + 8);
  // The path was decoded, so it has to be escaped again: a blank (32) becomes "%20", a "?" becomes
  // "%3F" and cannot start a query, and a line break cannot split the Location header.
  for (char c : clean) {
    auto u = static_cast<unsigned char>(c);
    if (pathSafe(u)) {
      location.push_back(c);
    } else {
      location.push_back('%');
      location.push_back(kHex[u >> 4]);
      location.push_back(kHex[u & 15]);
    }
  }
  if (!raw_query.empty()) location.append("?").append(raw_query);
  return location;
}

asio::awaitable<void> Router::Serve(http::Request& req, http::ResponseWriter& w) {
  // Lives in the coroutine frame, because `path` may point into it.
  std::string scratch;
  auto path = DecodedPath(req.Target(), scratch);
  if (!path) co_return co_await http::WriteError(w, 400, "400 Bad Request");
  if (std::string location = CleanPathRedirect(*path, req.RawQuery()); !location.empty()) {
    w.Header().set(http::bhttp::field::location, location);
    w.WriteHeader(301);
    co_return;
  }
  http::Handler* handler = table_.Match(HostWithoutPort(req.Host()), *path);
  if (handler == nullptr) co_return co_await http::WriteError(w, 404, "404 page not found");
  co_await handler->Serve(req, w);
}

}  // namespace kyr::endpoint::router
