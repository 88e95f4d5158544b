/*
 * Converts between points in time and their RFC 3339, RFC 1123 and log texts. Formatting shifts
 * the UTC seconds by the zone offset and splits the result into calendar fields; parsing goes the
 * other way, building seconds from the fields and subtracting the offset. The parsers consume a
 * string_view from the front through small helpers and accept a text only if nothing is left over.
 * Calendar arithmetic uses std::chrono, and only the functions that print local time ask the C
 * library for the zone.
 */
#include "common/time_format.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <limits>

namespace kyr::common {
namespace {

using namespace std::chrono;

// Indexed by weekday::c_encoding, in which Sunday is 0.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Calendar fields as people read them: month and day count from 1, weekday from 0 for Sunday.
struct Civil {
  int year, month, day, hour, minute, second, weekday;
};

// Division rounded down, where "/" rounds towards zero. One second before 1970 must fall on day
// -1: floorDiv(-1, 86400) is -1, which leaves 86399 seconds, or 23:59:59, for the time of day.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

Civil civilFromUnix(std::int64_t secs) {
  std::int64_t days = floorDiv(secs, 86400);
  std::int64_t rem = secs - days * 86400;
  sys_days sd{std::chrono::days(days)};
  year_month_day ymd{sd};
  weekday wd{sd};
  return Civil{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
               static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(rem / 3600),
               static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60), static_cast<int>(wd.c_encoding())};
}

// Relies on ok() for month lengths and leap years, so 29 February passes in 2024 and fails in
// 2023.
bool validDate(int y, int m, int d) { return year_month_day{year(y), month(m), day(d)}.ok(); }

// The date must have passed validDate, since the conversion to sys_days expects a valid one. The
// day count is widened to 64 bits before it is multiplied into seconds.
std::int64_t unixFromCivil(int y, int m, int d, int hh, int mm, int ss) {
  sys_days sd{year_month_day{year(y), month(static_cast<unsigned>(m)), day(static_cast<unsigned>(d))}};
  return static_cast<std::int64_t>(sd.time_since_epoch().count()) * 86400 + hh * 3600 + mm * 60 + ss;
}

// Reads exactly n decimal digits.
bool digits(std::string_view& s, std::size_t n, int& out) {
  // The view moves forward only after all n digits have matched, so a failed read leaves it where
  // it was.
  if (s.size() < n) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return true;
}

// Consumes lit if the text starts with it and otherwise leaves s alone, which lets callers try
// alternatives one after another.
bool literal(std::string_view& s, std::string_view lit) {
  if (!s.starts_with(lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

// The lower bounds need no test because digits() cannot produce a negative number. A leap second
// written as 60 is refused.
bool validClock(int hh, int mm, int ss) { return hh < 24 && mm < 60 && ss < 60; }

// Expects seconds already shifted to the zone; the zone text is only appended and changes no
// field.
std::string rfc1123(std::int64_t local_secs, const char* zone) {
  Civil c = civilFromUnix(local_secs);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %s", kDays[c.weekday], c.day, kMonths[c.month - 1],
                c.year, c.hour, c.minute, c.second, zone);
  return buf;
}

}  // namespace

Time Time::FromSys(system_clock::time_point tp, std::int32_t offset_seconds) {
  auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  // Rounding down keeps the nanoseconds in 0 to 999999999 before 1970 too: -0.5 s becomes -1
  // second plus 500000000 ns.
  std::int64_t secs = floorDiv(ns, 1'000'000'000);
  return Time{secs, static_cast<std::int32_t>(ns - secs * 1'000'000'000), offset_seconds};
}

system_clock::time_point Time::ToSys() const {
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

std::string FormatRfc3339(const Time& t) {
  Civil c = civilFromUnix(t.unix_seconds + t.offset_seconds);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                        c.second);
  std::string out(buf, static_cast<std::size_t>(n));
  // The fraction is printed with nine digits and then trimmed, so 250000000 gives ".25". The
  // trimming stops at a digit because nanos is not zero here.
  if (t.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.nanos);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (t.offset_seconds == 0) {
    out += 'Z';
  } else {
    int off = t.offset_seconds;
    char sign = off < 0 ? '-' : '+';
    // The sign is printed on its own, so the hours and minutes are taken from the magnitude:
    // -12600 gives "-03:30".
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

Result<Time> ParseRfc3339(std::string_view text) {
  auto bad = [&] { return Fail("parsing time \"" + std::string(text) + "\" as RFC 3339: invalid date-time"); };
  std::string_view s = text;
  int y, mo, d, hh, mm, ss;
  if (!digits(s, 4, y) || !literal(s, "-") || !digits(s, 2, mo) || !literal(s, "-") || !digits(s, 2, d)) return bad();
  if (!(literal(s, "T") || literal(s, "t"))) return bad();
  if (!digits(s, 2, hh) || !literal(s, ":") || !digits(s, 2, mm) || !literal(s, ":") || !digits(s, 2, ss)) return bad();
  // The fields must be checked before the conversion below, which does not detect a date such as
  // 31 April.
  if (mo < 1 || mo > 12 || !validDate(y, mo, d) || !validClock(hh, mm, ss)) return bad();

  std::int32_t nanos = 0;
  if (literal(s, ".")) {
    std::size_t n = 0;
    std::int32_t scale = 100'000'000;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      // The first digit counts 100 million nanoseconds and each later one a tenth of that: ".25"
      // adds 200000000 and 50000000. After nine digits scale is 0, so further digits are accepted
      // but add nothing.
      nanos += (s[n] - '0') * scale;
      scale /= 10;
      ++n;
    }
    if (n == 0) return bad();
    s.remove_prefix(n);
  }

  int offset = 0;
  if (literal(s, "Z") || literal(s, "z")) {
    offset = 0;
  } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    // Kept apart from the hour so that it also applies to the minutes: "-00:30" gives -1800.
    int sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
    int oh, om;
    if (!digits(s, 2, oh) || !literal(s, ":") || !digits(s, 2, om) || oh > 23 || om > 59) return bad();
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (!s.empty()) return bad();
  // Local time minus offset is UTC: 12:00 at +02:00 is stored as 10:00 UTC, with 7200 kept as the
  // offset.
  return Time{unixFromCivil(y, mo, d, hh, mm, ss) - offset, nanos, offset};
}

std::string FormatRfc1123Local(system_clock::time_point tp) {
  std::time_t tt = system_clock::to_time_t(tp);
  // localtime_r fills a caller-owned struct, whereas localtime shares one static result.
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::int64_t secs = floor<seconds>(tp).time_since_epoch().count();
  // tm_gmtoff is the offset in force at tp itself, so daylight saving time is accounted for.
  return rfc1123(secs + tm.tm_gmtoff, tm.tm_zone ? tm.tm_zone : "UTC");
}

std::string FormatRfc1123Utc(system_clock::time_point tp) {
  return rfc1123(floor<seconds>(tp).time_since_epoch().count(), "UTC");
}

std::string FormatHttpDate(system_clock::time_point tp) {
  return rfc1123(floor<seconds>(tp).time_since_epoch().count(), "GMT");
}

std::string_view CurrentHttpDate() {
  // One cache for each thread, so no lock is needed. The starting value matches no real clock
  // reading, which forces the first call to build the text.
  thread_local std::int64_t cached_second = std::numeric_limits<std::int64_t>::min();
  thread_local std::string text;
  std::int64_t now = floor<seconds>(system_clock::now()).time_since_epoch().count();
  if (now != cached_second) {
    text = rfc1123(now, "GMT");
    cached_second = now;
  }
  // The view points into the thread's cache: a later call on the same thread may overwrite it, so
  // a caller that keeps the date must copy it.
  return text;
}

std::string FormatLogStamp(system_clock::time_point tp) {
  std::time_t seconds = system_clock::to_time_t(tp);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  // The pattern gives 19 characters for a four-digit year, which fits the buffer with its null.
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  return stamp;
}

Result<Time> ParseRfc1123(std::string_view text) {
  auto bad = [&] { return Fail("parsing time \"" + std::string(text) + "\" as RFC 1123: invalid date-time"); };
  std::string_view s = text;
  bool day_ok = false;
  // Once a name has matched, the "||" stops further reads, so just one name is consumed. The day
  // name is not compared with the date.
  for (const char* name : kDays) day_ok = day_ok || literal(s, name);
  if (!day_ok || !literal(s, ", ")) return bad();
  int d, y, hh, mm, ss;
  if (!digits(s, 2, d) || !literal(s, " ")) return bad();
  int mo = 0;
  // The loop ends at the first match, which both keeps mo and prevents a second month name from
  // being consumed.
  for (int i = 0; i < 12 && mo == 0; ++i)
    if (literal(s, kMonths[i])) mo = i + 1;
  if (mo == 0 || !literal(s, " ") || !digits(s, 4, y) || !literal(s, " ")) return bad();
  if (!digits(s, 2, hh) || !literal(s, ":") || !digits(s, 2, mm) || !literal(s, ":") || !digits(s, 2, ss) ||
      !literal(s, " "))
    return bad();
  if (!validDate(y, mo, d) || !validClock(hh, mm, ss)) return bad();

  int offset = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    int sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
    int oh, om;
    // Unlike RFC 3339, this form has no colon between hours and minutes: "+0530" gives 5 * 3600 +
    // 30 * 60 = 19800.
    if (!digits(s, 2, oh) || !digits(s, 2, om) || om > 59) return bad();
    offset = sign * (oh * 3600 + om * 60);
  } else {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= 'A' && s[n] <= 'Z') ++n;
    if (n < 3) return bad();
    s.remove_prefix(n);
  }
  if (!s.empty()) return bad();
  return Time{unixFromCivil(y, mo, d, hh, mm, ss) - offset, 0, offset};
}

}  // namespace kyr::common
