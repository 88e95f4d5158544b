#include "endpoint/auth/oauth2_proxy.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdio>
#include <set>

#include "endpoint/auth/curl_exchange.h"
#include "endpoint/auth/request_query.h"

namespace kyr::endpoint::auth {
namespace {

using http::bhttp::field;

// Proxied pages are sign-in forms and redirects; a larger body is not one of them.
constexpr std::size_t kMaxProxiedBody = 10 << 20;

bool isHopByHop(std::string_view name) {
  static constexpr std::string_view kHop[] = {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                              "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};
  return std::ranges::any_of(kHop, [&](std::string_view h) { return boost::beast::iequals(h, name); });
}

// Header names listed in Connection are hop-by-hop for this message too.
std::set<std::string, std::less<>> connectionTokens(const HeaderList& headers) {
  std::set<std::string, std::less<>> tokens;
  for (const auto& [name, value] : headers) {
    if (!boost::beast::iequals(name, "Connection")) continue;
    for (auto token : http::bhttp::token_list(value)) {
      std::string lower(token);
      std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      tokens.insert(lower);
    }
  }
  return tokens;
}

HeaderList withoutHopByHop(HeaderList headers) {
  auto listed = connectionTokens(headers);
  std::erase_if(headers, [&](const auto& h) {
    std::string lower(h.first);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return isHopByHop(h.first) || listed.contains(lower);
  });
  return headers;
}

HeaderList requestHeaders(const http::Request& req) {
  HeaderList headers;
  for (const auto& f : req.head) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return headers;
}

std::string joinPath(std::string_view base, std::string_view path) {
  bool base_slash = base.ends_with('/');
  bool path_slash = path.starts_with('/');
  if (base_slash && path_slash) return std::string(base) + std::string(path.substr(1));
  if (!base_slash && !path_slash) return std::string(base) + "/" + std::string(path);
  return std::string(base) + std::string(path);
}

// "1.2.3.4:5" -> "1.2.3.4", "[::1]:5" -> "::1".
std::string hostOf(std::string_view address) {
  if (address.starts_with('[')) return std::string(address.substr(1, address.find(']') - 1));
  auto colon = address.rfind(':');
  return std::string(colon == std::string_view::npos ? address : address.substr(0, colon));
}

class OAuth2ReverseProxy final : public http::Handler {
 public:
  OAuth2ReverseProxy(std::string origin, std::string base_path, std::string base_query)
      : origin_(std::move(origin)), base_path_(std::move(base_path)), base_query_(std::move(base_query)) {}

  asio::awaitable<void> Serve(http::Request& req, http::ResponseWriter& w) override {
    CurlRequest out;
    out.method = std::string(req.head.method_string());
    std::string query = base_query_;
    if (!req.RawQuery().empty()) query = query.empty() ? std::string(req.RawQuery()) : query + "&" + std::string(req.RawQuery());
    out.url = origin_ + joinPath(base_path_, req.Path()) + (query.empty() ? "" : "?" + query);
    out.follow_redirects = false;
    out.verify_tls = false;
    out.proxy_from_environment = false;
    out.headers = withoutHopByHop(requestHeaders(req));
    // The body is sent with its own length.
    std::erase_if(out.headers, [](const auto& h) { return boost::beast::iequals(h.first, "Content-Length"); });
    std::string client_ip = hostOf(req.remote_addr.address);
    if (!client_ip.empty()) {
      auto prior = std::ranges::find_if(out.headers, [](const auto& h) { return boost::beast::iequals(h.first, "X-Forwarded-For"); });
      if (prior != out.headers.end()) {
        prior->second += ", " + client_ip;
      } else {
        out.headers.emplace_back("X-Forwarded-For", client_ip);
      }
    }
    auto body = co_await req.ReadBody(kMaxProxiedBody);
    Result<CurlResponse> answer = body ? Result<CurlResponse>{} : std::unexpected(body.error());
    if (body) {
      out.body = std::move(*body);
      answer = co_await PerformCurlOffIoThread(out);
    }
    if (!answer) {
      std::fprintf(stderr, "http: proxy error: %s\n", answer.error().Text().c_str());
      w.WriteHeader(502);
      co_return;
    }
    bool head = req.Method() == http::bhttp::verb::head;
    for (auto& [name, value] : withoutHopByHop(std::move(answer->headers))) {
      // The server frames the buffered body itself.
      if (!head && boost::beast::iequals(name, "Content-Length")) continue;
      w.Header().insert(name, value);
    }
    w.WriteHeader(answer->status);
    if (!answer->body.empty()) (void)co_await w.WriteString(answer->body);
  }

 private:
  std::string origin_;
  std::string base_path_;
  std::string base_query_;
};

}  // namespace

std::string OAuth2ProxyPrefix(const OAuth2ProxyConfig& config) {
  return config.proxy_prefix.empty() || config.proxy_prefix == "/" ? "/oauth2" : config.proxy_prefix;
}

Result<http::HandlerPtr> GetOAuth2Proxy(const std::string& server) {
  auto url = boost::urls::parse_absolute_uri(server);
  if (!url) return Fail("parse \"" + server + "\": " + url.error().message());
  std::string origin = std::string(url->scheme()) + "://" + std::string(url->encoded_authority());
  return std::make_shared<OAuth2ReverseProxy>(std::move(origin), std::string(url->encoded_path()),
                                              std::string(url->encoded_query()));
}

http::HandlerPtr MiddlewareOAuth2ProxyAuthentication(OAuth2ProxyConfig config, http::HandlerPtr next,
                                                     http::HandlerPtr proxy) {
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
    if (answer->status == 202) {
      co_await next->Serve(req, w);
      co_return;
    }
    std::string back = "https://" + std::string(req.Host()) + std::string(req.Path()) + "?" +
                       common::EncodeQuery(QueryValuesOf(req.RawQuery()));
    req.head.set("X-Auth-Request-Redirect", back);
    co_await proxy->Serve(req, w);
  });
}

}  // namespace kyr::endpoint::auth
