/*
 * Keeps the request budget behind an atomic pointer, whose release store and acquire load let
 * other threads see a limiter only once it is fully built.
 */
#include "usage/request_limiter.h"

#include <atomic>

namespace kyr::usage {
namespace {
std::atomic<RequestLimiter*> process_limiter{nullptr};
}  // namespace

RequestLimiter& ProcessRequestLimiter() {
  static RequestLimiter refuse_all(0);
  auto* limiter = process_limiter.load(std::memory_order_acquire);
  return limiter ? *limiter : refuse_all;
}

void InitProcessRequestLimiter(int limit) {
  process_limiter.store(new RequestLimiter(limit), std::memory_order_release);
}

}  // namespace kyr::usage
