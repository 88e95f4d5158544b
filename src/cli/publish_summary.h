// The record of the running publish session and the summary that shows it: the plan, the
// balance or data limit, the local and public URLs and when the session ends.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>

#include "console/plan.h"
#include "console/server.h"

namespace kyr::cli {

struct freeTierConfigStruct {
  console::Plan Plan;
  console::Balance Balance;  // empty without login
  std::string Bandwidth;     // the plan's bandwidth text
  std::string DataLimit;     // the plan's data text
  std::string LocalAddress;  // the argument, trimmed
  std::string LocalWebsocketAddress;  // the bridge's URL of a "tcp" URL
  std::string RemoteAddress;          // the public host name
  std::chrono::nanoseconds TimeoutDuration{0};  // zero: no session limit
};

struct SummaryOutput {
  std::ostream* out = nullptr;  // the table
  std::ostream* err = nullptr;  // the empty line before it
  std::string format = "console";
  bool pretty = false;
};

// Sets `session.RemoteAddress` from the generated `label` and the server, then prints an empty
// line to the error output and the key/value table; "Timeout" ends at `now` plus the session
// time, in local time.
void PrintPublishSummary(freeTierConfigStruct& session, const console::Server& server, std::string_view label,
                         std::chrono::system_clock::time_point now, const SummaryOutput& output);

}  // namespace kyr::cli
