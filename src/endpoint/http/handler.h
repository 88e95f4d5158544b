// Handlers and middlewares: every endpoint piece (proxy, file browser, authentication, router,
// bridges) is a Handler, and a middleware turns one handler into another.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>

#include "common/asio.h"
#include "endpoint/http/request.h"
#include "endpoint/http/response_writer.h"

namespace kyr::endpoint::http {

// Serves requests, many at once from different connections: Serve must not keep per-request
// state in the handler object. An exception from Serve is a programming fault: the server
// logs it and drops the connection.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual asio::awaitable<void> Serve(Request& req, ResponseWriter& w) = 0;
};

using HandlerPtr = std::shared_ptr<Handler>;
using Middleware = std::function<HandlerPtr(HandlerPtr next)>;

template <typename F>
class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(F f) : f_(std::move(f)) {}
  asio::awaitable<void> Serve(Request& req, ResponseWriter& w) override { return f_(req, w); }

 private:
  F f_;
};

// A handler from a callable `asio::awaitable<void>(Request&, ResponseWriter&)`. The callable
// lives in the handler, so a coroutine lambda's captures stay valid for every request.
template <typename F>
HandlerPtr HandlerFunc(F f) {
  return std::make_shared<FuncHandler<F>>(std::move(f));
}

// Wraps `h` so that requests pass `middlewares` in list order: the first is the outermost.
HandlerPtr Chain(HandlerPtr h, std::initializer_list<Middleware> middlewares);

// Answers with `status` and `text` plus a line feed as plain text (for error pages such as
// "404 page not found").
asio::awaitable<void> WriteError(ResponseWriter& w, unsigned status, std::string_view text);

// Writes `body` and ignores a write error: the client is gone and nobody else needs to know.
asio::awaitable<void> WriteResponse(ResponseWriter& w, std::string_view body);

}  // namespace kyr::endpoint::http
