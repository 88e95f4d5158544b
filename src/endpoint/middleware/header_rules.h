// Header rules: the agent-wide and per-endpoint edits of requests forwarded to a LAN service,
// and small case-insensitive helpers for headers and query parameters.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "endpoint/http/request.h"

namespace kyr::endpoint::middleware {

using http::Request;

// Header name to rule value: a literal value, or an action word ("_EMPTY_", "_DELETE_",
// "_COOKIE_ADD_<value>", "_COOKIE_DELETE_...", "_COOKIE_EMPTY_...").
using HeaderRules = std::map<std::string, std::string>;

// Applies `rules` to a request about to be forwarded. Rules for "X-Real-Ip" and
// "X-Forwarded-For" are skipped (the agent sets those itself); a "Host" rule sets the Host
// the LAN service sees, as written.
void UpdateHeaders(Request& req, const HeaderRules& rules);

// The action word of a rule value and its argument; two empty strings for a literal.
std::pair<std::string, std::string> getHeaderAction(std::string_view value);

// All values of the request header `name`, whatever its letter case; empty when absent.
std::vector<std::string> GetHeaderValues(std::string_view name, const Request& req);
void DelHeader(std::string_view name, Request& req);
// Removes every query parameter whose key equals `name` regardless of case and stores the
// re-encoded query (keys sorted) in the request's target, even when nothing was removed.
void DelQuery(std::string_view name, Request& req);

}  // namespace kyr::endpoint::middleware
