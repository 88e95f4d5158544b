/*
 * Builds a handler whose error text is composed once, when the handler is made, and sent for each
 * request.
 */
#include "endpoint/auth/not_available.h"

namespace kyr::endpoint::auth {

http::HandlerPtr MiddlewareAuthHandlerNotAvailable(std::string provider, std::string problem) {
  std::string body = "Problem with authentication handler, name:" + provider + ", problem:" + problem;
  // The lambda owns the text because it outlives this call.
  return http::HandlerFunc([body = std::move(body)](http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> {
    w.Header().set(http::bhttp::field::content_type, "text/plain; charset=utf-8");
    w.WriteHeader(500);
    co_await http::WriteResponse(w, body);
  });
}

}  // namespace kyr::endpoint::auth
