// Date-time texts of the wire and of console output: RFC 3339 (records exchanged with the
// console) and RFC 1123 (times shown to users).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kyr::common {

// An instant with the zone offset it was written in. Holds whole seconds since the Unix epoch
// separately from the nanoseconds so the zero time (0001-01-01T00:00:00Z, the value of a time
// field that a record never received) is representable.
struct Time {
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  std::int64_t unix_seconds = kZeroUnixSeconds;
  std::int32_t nanos = 0;            // 0 ..< 1e9
  std::int32_t offset_seconds = 0;   // east of UTC; affects only how the time is written

  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }

  static Time FromSys(std::chrono::system_clock::time_point tp, std::int32_t offset_seconds = 0);
  static Time Now() { return FromSys(std::chrono::system_clock::now()); }
  std::chrono::system_clock::time_point ToSys() const;

  // Orders by instant, ignoring the offset.
  friend bool operator==(const Time& a, const Time& b) {
    return a.unix_seconds == b.unix_seconds && a.nanos == b.nanos;
  }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (auto c = a.unix_seconds <=> b.unix_seconds; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
};

// "2006-01-02T15:04:05.999999999Z07:00" with trailing fraction zeros dropped and "Z" for UTC.
std::string FormatRfc3339(const Time& t);
// Accepts a fraction of any length and "Z" or a numeric "+hh:mm" offset.
Result<Time> ParseRfc3339(std::string_view text);

// "Mon, 02 Jan 2006 15:04:05 MST" in the machine's local zone with its abbreviation.
std::string FormatRfc1123Local(std::chrono::system_clock::time_point tp);
// The same form in UTC, zone written as "UTC".
std::string FormatRfc1123Utc(std::chrono::system_clock::time_point tp);
// "Mon, 02 Jan 2006 15:04:05 GMT": the date of HTTP headers (Date, Last-Modified).
std::string FormatHttpDate(std::chrono::system_clock::time_point tp);
// FormatHttpDate of now, formatted once per second per thread (a Date on every answer).
std::string_view CurrentHttpDate();
// "2006/01/02 15:04:05" in the machine's local zone: the stamp that leads log lines.
std::string FormatLogStamp(std::chrono::system_clock::time_point tp);
// Accepts a zone abbreviation (read as UTC, the offset of an abbreviation is unknowable) or
// a numeric "-0700" offset.
Result<Time> ParseRfc1123(std::string_view text);

}  // namespace kyr::common
