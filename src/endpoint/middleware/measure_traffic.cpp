/*
 * Meters one request in both directions: the declared body length is added before the wrapped
 * handler runs, and that handler then answers through a ResponseModifier that adds what it sends.
 * If the connection is taken over, counting passes to callbacks on a wrapped connection.
 * Everything adds to one Statistics object held by reference, which must outlive the handlers and
 * the wrapped connections.
 */
#include "endpoint/middleware/measure_traffic.h"

#include "usage/wrap_conn.h"

namespace kyr::endpoint::middleware {
namespace {

class MeasureTrafficHandler final : public http::Handler {
 public:
  MeasureTrafficHandler(http::HandlerPtr next, usage::Statistics& statistics)
      : next_(std::move(next)), statistics_(statistics) {}

  asio::awaitable<void> Serve(http::Request& req, http::ResponseWriter& w) override {
    if (req.content_length && *req.content_length > 0)
      statistics_.AddTrafficIn(static_cast<std::int64_t>(*req.content_length));
    ResponseModifier counted(w, statistics_);
    co_await next_->Serve(req, counted);
  }

 private:
  http::HandlerPtr next_;
  usage::Statistics& statistics_;
};

}  // namespace

asio::awaitable<Result<void>> ResponseModifier::Write(std::span<const std::byte> data) {
  auto r = co_await inner().Write(data);
  // A failed write adds nothing, even if part of the data had already gone out.
  if (r && !data.empty()) statistics_.AddTrafficOut(static_cast<std::int64_t>(data.size()));
  co_return r;
}

asio::awaitable<Result<engine::ConnPtr>> ResponseModifier::Hijack() {
  auto conn = co_await inner().Hijack();
  if (!conn) co_return conn;
  // The callbacks capture the Statistics and not this, because the connection can outlive the
  // ResponseModifier, which lives in Serve's frame.
  auto& statistics = statistics_;
  engine::ConnPtr counted = std::make_shared<usage::WrapConn>(
      std::move(*conn), usage::WrapConn::CloseFn{},
      [&statistics](std::size_t n) { statistics.AddTrafficIn(static_cast<std::int64_t>(n)); },
      [&statistics](std::size_t n) { statistics.AddTrafficOut(static_cast<std::int64_t>(n)); });
  co_return counted;
}

http::HandlerPtr MiddlewareMeasureTraffic(http::HandlerPtr next, usage::Statistics& statistics) {
  return std::make_shared<MeasureTrafficHandler>(std::move(next), statistics);
}

}  // namespace kyr::endpoint::middleware
