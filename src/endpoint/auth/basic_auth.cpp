/*
 * Checks the Authorization header against one configured user and either passes the request on
 * without that header or answers 401 with a challenge that makes browsers ask for a password.
 */
#include "endpoint/auth/basic_auth.h"

#include <boost/beast/core/string.hpp>

#include "endpoint/auth/credentials.h"

namespace kyr::endpoint::auth {
namespace {

using http::bhttp::field;

std::optional<UserPassword> basicCredentials(const http::Request& req) {
  auto it = req.head.find(field::authorization);
  if (it == req.head.end()) return std::nullopt;
  std::string_view value = it->value();
  constexpr std::string_view kScheme = "Basic ";
  // The scheme name is case-insensitive in HTTP, so "basic " is accepted too. The size test comes
  // first, so a short value is turned away before the comparison.
  if (value.size() < kScheme.size() || !boost::beast::iequals(value.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  return ParseAuth(value.substr(kScheme.size()));
}

}  // namespace

http::HandlerPtr MiddlewareBasicAuthentication(std::string username, std::string password, http::HandlerPtr next) {
  return http::HandlerFunc([username = std::move(username), password = std::move(password), next = std::move(next)](
                               http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto creds = basicCredentials(req);
    if (creds) {
      bool ok = SecretEquals(creds->user, username);
      // Standing left of &&, the password comparison runs even when the user name was wrong.
      ok = SecretEquals(creds->password, password) && ok;
      if (ok) {
        req.head.erase(field::authorization);
        co_await next->Serve(req, w);
        co_return;
      }
    }
    w.Header().set(field::www_authenticate, "Basic realm=\"" + std::string(kBasicRealm) + "\"");
    w.Header().set(field::content_type, "text/plain; charset=utf-8");
    w.WriteHeader(401);
    co_await http::WriteResponse(w, "401 Unauthorized");
  });
}

}  // namespace kyr::endpoint::auth
