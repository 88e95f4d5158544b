/*
 * Guards a handler by asking an external server about each request. The visitor's headers are
 * copied into a sub-request that runs off the I/O thread, and its outcome picks one of three ways:
 * an error answer, the protected handler, or the sign-in proxy. No result is kept, so each request
 * costs a new check.
 */
#include "endpoint/auth/oauth2_proxy.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>

#include "endpoint/auth/curl_exchange.h"
#include "endpoint/auth/request_query.h"
#include "endpoint/reverse_proxy/reverse_proxy.h"

namespace kyr::endpoint::auth {
namespace {

using http::bhttp::field;

}  // namespace

std::string OAuth2ProxyPrefix(const OAuth2ProxyConfig& config) {
  // A prefix of "/" would otherwise put a double slash before "auth".
  return config.proxy_prefix.empty() || config.proxy_prefix == "/" ? "/oauth2" : config.proxy_prefix;
}

Result<http::HandlerPtr> GetOAuth2Proxy(const std::string& server) {
  // Parsing here only validates; the proxy is built from the original text.
  auto url = boost::urls::parse_absolute_uri(server);
  if (!url) return Fail("parse \"" + server + "\": " + url.error().message());
  reverse_proxy::ReverseProxyOptions options;
  options.insecure = true;
  options.agent_fields = false;
  return reverse_proxy::GetReverseProxy(server, std::move(options));
}

http::HandlerPtr MiddlewareOAuth2ProxyAuthentication(OAuth2ProxyConfig config, http::HandlerPtr next,
                                                     http::HandlerPtr proxy) {
  // Plain concatenation, so a configured prefix must bring its own leading slash.
  std::string auth_url = config.server + OAuth2ProxyPrefix(config) + "/auth";
  return http::HandlerFunc([auth_url = std::move(auth_url), next = std::move(next), proxy = std::move(proxy)](
                               http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    CurlRequest check;
    check.url = auth_url;
    check.discard_body = true;
    for (const auto& f : req.head) {
      std::string_view name = f.name_string();
      // These describe the visitor's message, not the sub-request.
      if (boost::beast::iequals(name, "Host") || boost::beast::iequals(name, "Content-Length") ||
          boost::beast::iequals(name, "Transfer-Encoding")) {
        continue;
      }
      // The first value of a repeated name wins: "X-A: 1" followed by "x-a: 2" sends only 1.
      bool seen = std::ranges::any_of(check.headers, [&](const auto& h) { return boost::beast::iequals(h.first, name); });
      if (!seen) check.headers.emplace_back(std::string(name), std::string(f.value()));
    }
    auto answer = co_await PerformCurlOffIoThread(check);
    if (!answer) {
      w.Header().set(field::content_type, "text/plain; charset=utf-8");
      w.WriteHeader(401);
      co_await http::WriteResponse(w, "error: " + answer.error().Text());
      co_return;
    }
    // Only 202 admits the visitor; any other status, 200 included, leads to the proxy.
    if (answer->status == 202) {
      co_await next->Serve(req, w);
      co_return;
    }
    std::string back = "https://" + std::string(req.Host()) + std::string(req.Path()) + "?" +
                       common::EncodeQuery(QueryValuesOf(req.RawQuery()));
    // `set` replaces a field of this name that the visitor sent.
    req.head.set("X-Auth-Request-Redirect", back);
    co_await proxy->Serve(req, w);
  });
}

}  // namespace kyr::endpoint::auth
