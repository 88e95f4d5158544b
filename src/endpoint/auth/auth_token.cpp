/*
 * Lets a request through to the next handler only when it carries the configured token, and
 * answers 401 otherwise.
 */
#include "endpoint/auth/auth_token.h"

#include "endpoint/auth/credentials.h"
#include "endpoint/auth/request_query.h"

namespace kyr::endpoint::auth {

http::HandlerPtr MiddlewareAuthToken(std::string token, std::string query_key, std::string header_name,
                                     http::HandlerPtr next) {
  if (query_key.empty()) query_key = kDefaultTokenKey;
  if (header_name.empty()) header_name = kDefaultTokenKey;
  return http::HandlerFunc([token = std::move(token), query_key = std::move(query_key),
                            header_name = std::move(header_name),
                            next = std::move(next)](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    std::optional<std::string> submitted;
    for (auto& [k, v] : ParseQueryLenient(req.RawQuery())) {
      // The first match decides, even with an empty value; the header is read only if the
      // parameter is absent.
      if (k == query_key) {
        submitted = std::move(v);
        break;
      }
    }
    if (!submitted) {
      auto it = req.head.find(header_name);
      // A missing header becomes an empty string, so the value always exists when it is compared
      // below.
      submitted = it == req.head.end() ? std::string() : std::string(it->value());
    }
    // The emptiness test comes first because a request without a token would otherwise equal an
    // empty configured one.
    if (!token.empty() && SecretEquals(*submitted, token)) {
      DeleteQuery(req, query_key);
      req.head.erase(header_name);
      co_await next->Serve(req, w);
      co_return;
    }
    w.Header().set(http::bhttp::field::content_type, "text/plain; charset=utf-8");
    w.WriteHeader(401);
    co_await http::WriteResponse(w, "401 Unauthorized");
  });
}

}  // namespace kyr::endpoint::auth
