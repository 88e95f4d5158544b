// One HTTP GET and its answer through libcurl, for the OAuth2 proxy's sign-in check: a default
// client (redirects followed, certificates checked, proxy from the environment).
// libcurl blocks, so coroutines run it on a small pool of its own, never on I/O threads.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/asio.h"
#include "common/result.h"

namespace kyr::endpoint::auth {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct CurlRequest {
  std::string url;
  HeaderList headers;
  // Only the status matters: the body is read and dropped.
  bool discard_body = false;
};

struct CurlResponse {
  unsigned status = 0;
  HeaderList headers;
  std::string body;
};

// Blocks until the answer is complete.
Result<CurlResponse> PerformCurl(const CurlRequest& request);

// Runs PerformCurl on the blocking pool and resumes the caller on its own executor.
// `request` must stay alive until the awaitable completes (co_await it at once).
asio::awaitable<Result<CurlResponse>> PerformCurlOffIoThread(const CurlRequest& request);

}  // namespace kyr::endpoint::auth
