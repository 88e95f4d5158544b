/*
 * Combines handlers with middlewares and sends short text answers through a ResponseWriter,
 * dropping write errors.
 */
#include "endpoint/http/handler.h"

#include <vector>

namespace kyr::endpoint::http {

HandlerPtr Chain(HandlerPtr h, std::initializer_list<Middleware> middlewares) {
  std::vector<const Middleware*> order;
  for (const auto& m : middlewares) order.push_back(&m);
  // Wrapping runs from the last to the first: for {A, B} it builds A(B(h)), so A sees a request
  // first.
  for (auto it = order.rbegin(); it != order.rend(); ++it) h = (**it)(std::move(h));
  return h;
}

asio::awaitable<void> WriteError(ResponseWriter& w, unsigned status, std::string_view text) {
  auto& header = w.Header();
  // A length set earlier for another body would not match this one.
  header.erase(bhttp::field::content_length);
  header.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  header.set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body;
  body.reserve(text.size() + 1);
  body.append(text).push_back('\n');
  (void)co_await w.WriteString(body);
}

asio::awaitable<void> WriteResponse(ResponseWriter& w, std::string_view body) {
  (void)co_await w.WriteString(body);
}

}  // namespace kyr::endpoint::http
