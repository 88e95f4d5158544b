// One health probe of a local service, by check type.
#pragma once

#include <chrono>
#include <string>

#include "common/asio.h"
#include "common/result.h"

namespace kyr::engine::health {

// Connects to `addr` and closes the connection at once; an empty address always succeeds.
asio::awaitable<Result<void>> CheckTCP(std::string addr, std::chrono::steady_clock::time_point deadline);
// Fetches `url`; any final status outside 200..299 fails.
asio::awaitable<Result<void>> CheckHTTP(std::string url, std::chrono::steady_clock::time_point deadline);
// Runs the check of `check_type` ("tcp" or "http"); any other type fails.
asio::awaitable<Result<void>> DoCheck(std::string check_type, std::string addr, std::string url,
                                      std::chrono::steady_clock::time_point deadline);

}  // namespace kyr::engine::health
