/*
 * Probes a service once against an absolute deadline: DoCheck picks the TCP or the HTTP check, and
 * success is an empty result. The TCP check is content with a completed connect, while the HTTP
 * check judges the status that HttpGetStatus returns.
 */
#include "engine/health/checks.h"

#include "engine/health/http_get.h"
#include "engine/io/errors.h"
#include "engine/net/dial.h"

namespace kyr::engine::health {

asio::awaitable<Result<void>> CheckTCP(std::string addr, std::chrono::steady_clock::time_point deadline) {
  if (addr.empty()) co_return Result<void>{};
  // The dialer takes a duration, so the deadline is turned into the time left; a deadline already
  // past fails here and never becomes a zero or negative timeout.
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
  if (left <= std::chrono::nanoseconds::zero()) co_return Fail(TimeoutError().Wrap("dial tcp " + addr + ": "));
  auto dial = net::DialContext(addr, {net::WithTimeout(left)});
  auto conn = co_await std::move(dial);
  if (!conn) co_return Fail(conn.error());
  (void)(*conn)->Close();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> CheckHTTP(std::string url, std::chrono::steady_clock::time_point deadline) {
  auto get = HttpGetStatus(std::move(url), deadline);
  auto status = co_await std::move(get);
  if (!status) co_return Fail(status.error());
  // Redirects with a Location have been followed by now, so a 3xx seen here, such as 304, counts
  // as a failure.
  if (*status < 200 || *status > 299) {
    co_return Fail("do http health check, StatusCode is [" + std::to_string(*status) + "] not 2xx");
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> DoCheck(std::string check_type, std::string addr, std::string url,
                                      std::chrono::steady_clock::time_point deadline) {
  if (check_type == "tcp") {
    auto check = CheckTCP(std::move(addr), deadline);
    co_return co_await std::move(check);
  }
  if (check_type == "http") {
    auto check = CheckHTTP(std::move(url), deadline);
    co_return co_await std::move(check);
  }
  co_return Fail("error health check type");
}

}  // namespace kyr::engine::health
