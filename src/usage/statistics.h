// Traffic counters of the endpoints against the plan's data allowance.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace kyr::usage {

struct TrafficTotals {
  std::int64_t in = 0;
  std::int64_t out = 0;
  friend bool operator==(const TrafficTotals&, const TrafficTotals&) = default;
};

// Counts bytes since the last accepted report. The allowance is enforced from creation with a
// limit of 0, so whoever runs the endpoints sets the real limit before the first byte moves.
// When the counted total reaches the limit, the agent stops at once.
class Statistics {
 public:
  // Runs, under the lock, when the allowance is used up; by default it prints
  // "reached the allocated bandwidth, terminating the connection" to standard error and ends
  // the process with status 1. Tests pass their own.
  using ExhaustedFn = std::function<void()>;
  explicit Statistics(ExhaustedFn on_exhausted = {});

  void AddTrafficIn(std::int64_t n) { add(totals_.in, n); }
  void AddTrafficOut(std::int64_t n) { add(totals_.out, n); }
  TrafficTotals GetStatistics() const;
  void Reset();
  // Takes a reported amount off the counters, keeping what was counted while the report was
  // in flight for the next one.
  void Deduct(const TrafficTotals& reported);
  void UpdateLimit(std::int64_t bytes);
  void EnableLimit();

 private:
  void add(std::int64_t& total, std::int64_t n);

  mutable std::mutex mu_;
  TrafficTotals totals_;
  std::int64_t data_limit_ = 0;
  bool is_data_limit_disabled_ = false;
  ExhaustedFn on_exhausted_;
};

// The agent's one instance, created on first use.
Statistics& ProcessStatistics();

// Prints the allowance message and ends the process with status 1, skipping clean-up.
[[noreturn]] void ExitAtAllowance();

}  // namespace kyr::usage
