// Conditional requests against a file's modification time (the file server sends no ETag).
#pragma once

#include <chrono>
#include <string>

#include "endpoint/http/request.h"

namespace kyr::endpoint::file_browser {

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string HttpDate(std::chrono::system_clock::time_point t);

enum class Precondition {
  kServe,            // answer normally; `range` holds the Range field still in force
  kNotModified,      // 304
  kPreconditionFailed  // 412
};

struct PreconditionResult {
  Precondition outcome = Precondition::kServe;
  std::string range;
};

// Evaluates If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since and If-Range in
// the order HTTP caching rules give them. `modified` is the file's time, in whole seconds.
PreconditionResult CheckPreconditions(const http::Request& req, std::chrono::system_clock::time_point modified);

// Only If-Modified-Since (directory listings have no ranges).
bool NotModifiedSince(const http::Request& req, std::chrono::system_clock::time_point modified);

}  // namespace kyr::endpoint::file_browser
