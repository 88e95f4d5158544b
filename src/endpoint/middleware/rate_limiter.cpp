/*
 * Asks the limiter once per request and either hands the request on unchanged or ends it here with
 * a 429, so a refused request never reaches the next handler. The limiter is held by reference and
 * must outlive the handler.
 */
#include "endpoint/middleware/rate_limiter.h"

#include "common/time_format.h"

namespace kyr::endpoint::middleware {
namespace {

namespace bhttp = boost::beast::http;

class RateLimitHandler final : public http::Handler {
 public:
  // An empty clock function is replaced by the system clock, so Serve can call now_ without a
  // check.
  RateLimitHandler(http::HandlerPtr next, usage::RequestLimiter& limiter, AgentAddresses addresses,
                   WallNowFn now)
      : next_(std::move(next)), limiter_(limiter), addresses_(std::move(addresses)),
        now_(now ? std::move(now) : WallNowFn(&std::chrono::system_clock::now)) {}

  asio::awaitable<void> Serve(http::Request& req, http::ResponseWriter& w) override {
    auto decision = limiter_.RateLimiter.Try();
    if (decision.admitted) {
      co_await next_->Serve(req, w);
      co_return;
    }
    // The limiter gives a remaining duration, so the reset time is now plus that: 30 s left at
    // 12:00:00 gives 12:00:30.
    auto reset = now_() + std::chrono::duration_cast<std::chrono::system_clock::duration>(decision.remaining);
    auto& h = w.Header();
    h.set("X-RateLimit-Limit", std::to_string(limiter_.Limit));
    std::string reset_utc = common::FormatRfc1123Utc(reset);
    h.set("X-RateLimit-Reset", reset_utc);
    // Retry-After carries a date here, not a number of seconds.
    h.set(bhttp::field::retry_after, reset_utc);
    h.set("Retry-After-Local-Time", common::FormatRfc1123Local(reset));
    h.set("Keloway-Agent-Wan-Ip", addresses_.wan);
    h.set("Keloway-Agent-Lan-Ip", addresses_.lan);
    co_await http::WriteError(w, 429, "Too Many Requests");
  }

 private:
  http::HandlerPtr next_;
  usage::RequestLimiter& limiter_;
  AgentAddresses addresses_;
  WallNowFn now_;
};

}  // namespace

http::HandlerPtr MiddlewareRateLimiter(http::HandlerPtr next, usage::RequestLimiter& limiter,
                                       AgentAddresses addresses, WallNowFn now) {
  return std::make_shared<RateLimitHandler>(std::move(next), limiter, std::move(addresses), std::move(now));
}

}  // namespace kyr::endpoint::middleware
