// Arming a plan's limits before any endpoint serves: connection and request limiters, the
// data allowance, and for a logged-in user the expiry check and the traffic reporter.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

#include "cli/runner_world.h"
#include "console/plan.h"

namespace kyr::cli {

// `balance` is null for the plan of users who are not logged in, which, like any plan named
// "unregistered", gets the plan's data limit and no reports. Otherwise an expired balance
// prints "Plan expired" and ends the process; false then (in tests, where Exit returns).
bool initFuncs(std::ostream* writer, const console::Plan& plan, const console::Balance* balance, RunnerWorld& world);

// A data limit text as a byte count with its unit: "500MB" is 500 × 10^6, "2GiB" 2 × 2^30,
// "1.5 GB" 1.5 × 10^9, a bare number counts bytes. Other texts read as GetBytes reads them.
std::int64_t DataLimitBytes(std::string_view text);

}  // namespace kyr::cli
