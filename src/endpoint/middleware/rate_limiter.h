// The request-rate limit of the whole agent, applied to every endpoint request.
#pragma once

#include <chrono>
#include <functional>

#include "endpoint/http/handler.h"
#include "endpoint/middleware/agent_addresses.h"
#include "usage/request_limiter.h"

namespace kyr::endpoint::middleware {

using WallNowFn = std::function<std::chrono::system_clock::time_point()>;

// Passes a request on when `limiter` admits it; otherwise answers 429 "Too Many Requests"
// with the limit, the reset time (UTC and local) and the agent's addresses in the headers.
http::HandlerPtr MiddlewareRateLimiter(http::HandlerPtr next, usage::RequestLimiter& limiter,
                                       AgentAddresses addresses, WallNowFn now = {});

}  // namespace kyr::endpoint::middleware
