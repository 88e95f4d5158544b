// Small HTTP text conventions: canonical header names and URL query strings.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kyr::common {

// "agent-auth" -> "Agent-Auth": the first letter and every letter after a hyphen upper case,
// the rest lower case. A name with a character that no header name may hold (a blank, a
// colon, a control character) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// A header field name as RFC 9110 allows it: one or more token characters.
bool IsHeaderToken(std::string_view name);

// A query as keys with their values in arrival order; keys come out sorted.
using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// Percent-encoding of one query key or value: letters, digits and "-_.~" stay, a blank
// becomes "+", every other byte "%XX" with upper-case hexadecimal digits.
std::string QueryEscape(std::string_view text);

// "&", "<", ">", '"' and "'" as HTML entities, for text put into a page.
std::string HtmlEscape(std::string_view text);
Result<std::string> QueryUnescape(std::string_view text);

// "a=1&b=x+y" with keys sorted and values in their stored order.
std::string EncodeQuery(const QueryValues& values);
// Splits on "&"; a malformed escape fails the whole query.
Result<QueryValues> ParseQuery(std::string_view query);

}  // namespace kyr::common
