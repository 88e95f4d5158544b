/*
 * Adds up traffic in both directions under one mutex and calls the exhausted hook when their sum
 * reaches the limit.
 */
#include "usage/statistics.h"

#include <cstdio>
#include <cstdlib>

namespace kyr::usage {

Statistics::Statistics(ExhaustedFn on_exhausted)
    : on_exhausted_(on_exhausted ? std::move(on_exhausted) : ExhaustedFn(ExitAtAllowance)) {}

void Statistics::add(std::int64_t& total, std::int64_t n) {
  std::lock_guard lock(mu_);
  total += n;
  // With a limit of 100, totals of 60 in and 39 out pass, and one more byte runs the hook. The
  // hook must not call back into this object, because mu_ is held and not recursive.
  if (!is_data_limit_disabled_ && totals_.in + totals_.out >= data_limit_) on_exhausted_();
}

TrafficTotals Statistics::GetStatistics() const {
  std::lock_guard lock(mu_);
  return totals_;
}

void Statistics::Reset() {
  std::lock_guard lock(mu_);
  totals_ = {};
}

void Statistics::Deduct(const TrafficTotals& reported) {
  std::lock_guard lock(mu_);
  totals_.in -= reported.in;
  totals_.out -= reported.out;
}

void Statistics::UpdateLimit(std::int64_t bytes) {
  std::lock_guard lock(mu_);
  // A limit below the current totals has no effect here; the next add notices it.
  data_limit_ = bytes;
}

void Statistics::EnableLimit() {
  std::lock_guard lock(mu_);
  is_data_limit_disabled_ = false;
}

Statistics& ProcessStatistics() {
  static Statistics statistics;
  return statistics;
}

void ExitAtAllowance() {
  // _Exit need not flush stdio buffers, so pending output is written out first.
  std::fflush(stdout);
  std::fputs("reached the allocated bandwidth, terminating the connection\n", stderr);
  std::fflush(stderr);
  // Other threads are still moving bytes; no destructor may run under them.
  std::_Exit(1);
}

}  // namespace kyr::usage
