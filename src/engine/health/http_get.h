// A minimal HTTP/1.1 GET for health checks: follows redirects like a browser would and reports
// the final status code.
#pragma once

#include <chrono>
#include <string>

#include "common/asio.h"
#include "common/result.h"

namespace kyr::engine::health {

inline constexpr int kMaxRedirects = 10;

// Fetches `url` (an "http" URL), following up to kMaxRedirects redirects, and gives the status
// code of the last response after reading and discarding its body. Everything, redirects
// included, must end by `deadline`. Failures read as "Get \"<url>\": <cause>".
asio::awaitable<Result<unsigned>> HttpGetStatus(std::string url, std::chrono::steady_clock::time_point deadline);

}  // namespace kyr::engine::health
