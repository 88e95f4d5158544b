/*
 * Decides from the conditional request fields whether a file is served, answered as unchanged or
 * refused, comparing times in whole seconds. Small evaluators give a three-way verdict per field,
 * and CheckPreconditions combines them in a fixed order in which an entity tag field, when
 * present, overrides its date counterpart. A Range survives only if If-Range does not reject it.
 */
#include "endpoint/file_browser/conditional_request.h"

#include <ctime>
#include <optional>

#include "common/time_format.h"

namespace kyr::endpoint::file_browser {
namespace {

namespace bhttp = http::bhttp;
using Clock = std::chrono::system_clock;

// kNone means that the field is absent or cannot be judged, which lets the next rule decide;
// kFalse means that its condition failed.
enum class Cond { kNone, kTrue, kFalse };

std::string_view field(const http::Request& req, std::string_view name) {
  auto it = req.head.find(name);
  return it == req.head.end() ? std::string_view() : std::string_view(it->value());
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  auto t = common::ParseRfc1123(trimSpace(text));
  if (!t) return std::nullopt;
  return t->unix_seconds;
}

std::int64_t unixSeconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Such a time counts as unknown, so the two "since" fields are then ignored.
bool isZero(Clock::time_point t) { return unixSeconds(t) == 0; }

bool getOrHead(const http::Request& req) {
  return req.Method() == bhttp::verb::get || req.Method() == bhttp::verb::head;
}

// Without an ETag on the answer only "*" can match an entity tag list.
bool listHasStar(std::string_view list) {
  for (std::size_t at = 0; at < list.size();) {
    auto comma = list.find(',', at);
    auto item = trimSpace(list.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (item == "*") return true;
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return false;
}

Cond ifMatch(const http::Request& req) {
  auto v = trimSpace(field(req, "If-Match"));
  if (v.empty()) return Cond::kNone;
  // A list of tags without "*" fails, because the answer has no tag that could equal one of them.
  return listHasStar(v) ? Cond::kTrue : Cond::kFalse;
}

Cond ifUnmodifiedSince(const http::Request& req, Clock::time_point modified) {
  auto v = field(req, "If-Unmodified-Since");
  if (v.empty() || isZero(modified)) return Cond::kNone;
  auto t = parseHttpDate(v);
  if (!t) return Cond::kNone;
  return unixSeconds(modified) <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond ifNoneMatch(const http::Request& req) {
  auto v = trimSpace(field(req, "If-None-Match"));
  if (v.empty()) return Cond::kNone;
  // The reverse of If-Match: "*" fails since the file exists, and any other list holds.
  return listHasStar(v) ? Cond::kFalse : Cond::kTrue;
}

Cond ifModifiedSince(const http::Request& req, Clock::time_point modified) {
  if (!getOrHead(req)) return Cond::kNone;
  auto v = field(req, "If-Modified-Since");
  if (v.empty() || isZero(modified)) return Cond::kNone;
  auto t = parseHttpDate(v);
  if (!t) return Cond::kNone;
  // Equal seconds count as unchanged: with a file time of 1000, a field date of 1000 gives kFalse
  // and 999 gives kTrue.
  return unixSeconds(modified) <= *t ? Cond::kFalse : Cond::kTrue;
}

Cond ifRange(const http::Request& req, Clock::time_point modified) {
  if (!getOrHead(req)) return Cond::kNone;
  auto v = trimSpace(field(req, "If-Range"));
  if (v.empty()) return Cond::kNone;
  // An entity tag never matches: the answer carries none.
  if (v.front() == '"' || v.starts_with("W/")) return Cond::kFalse;
  auto t = parseHttpDate(v);
  if (!t) return Cond::kFalse;
  // Needs the exact second, not just a later date, because the client will join the new bytes to a
  // part it already holds.
  return *t == unixSeconds(modified) ? Cond::kTrue : Cond::kFalse;
}

}  // namespace

std::string HttpDate(Clock::time_point t) { return common::FormatHttpDate(t); }

PreconditionResult CheckPreconditions(const http::Request& req, Clock::time_point modified) {
  Cond c = ifMatch(req);
  // If-Unmodified-Since is consulted only when If-Match gave no verdict.
  if (c == Cond::kNone) c = ifUnmodifiedSince(req, modified);
  if (c == Cond::kFalse) return {Precondition::kPreconditionFailed, {}};
  switch (ifNoneMatch(req)) {
    case Cond::kFalse:
      return {getOrHead(req) ? Precondition::kNotModified : Precondition::kPreconditionFailed, {}};
    case Cond::kNone:
      // Reached only without If-None-Match; when that field holds, the date is not looked at and
      // the file is served.
      if (ifModifiedSince(req, modified) == Cond::kFalse) return {Precondition::kNotModified, {}};
      break;
    case Cond::kTrue:
      break;
  }
  std::string range(field(req, "Range"));
  // Dropping the range makes the caller send the whole file instead of a part that does not fit
  // the client's older copy.
  if (!range.empty() && ifRange(req, modified) == Cond::kFalse) range.clear();
  return {Precondition::kServe, std::move(range)};
}

bool NotModifiedSince(const http::Request& req, Clock::time_point modified) {
  return ifModifiedSince(req, modified) == Cond::kFalse;
}

}  // namespace kyr::endpoint::file_browser
