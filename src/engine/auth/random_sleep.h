// The jittered sleep behind every retry and back-off of the engine.
#pragma once

#include <chrono>
#include <random>

#include "common/asio.h"

namespace kyr::engine {

// d × a / 1000 where a is drawn uniformly from [lo × 1000, hi × 1000) (each bound truncated;
// exactly lo × 1000 when the range is empty).
std::chrono::nanoseconds RandomSleepDuration(std::chrono::nanoseconds d, double lo, double hi, std::mt19937_64& rng);

// Sleeps for RandomSleepDuration with the process's generator (seeded from the clock) and
// returns the time slept.
asio::awaitable<std::chrono::nanoseconds> RandomSleep(std::chrono::nanoseconds d, double lo, double hi);

}  // namespace kyr::engine
