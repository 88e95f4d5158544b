/*
 * Decodes a query into pairs, which the other functions group by key and, to remove a parameter,
 * filter and encode again.
 */
#include "endpoint/auth/request_query.h"

#include <boost/beast/core/string.hpp>

namespace kyr::endpoint::auth {

std::vector<QueryPair> ParseQueryLenient(std::string_view query) {
  std::vector<QueryPair> pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    auto key = common::QueryUnescape(piece.substr(0, eq));
    // "a" and "a=" both give an empty value; "a=b=c" gives "b=c".
    auto value = common::QueryUnescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    // One undecodable half drops the whole pair.
    if (key && value) pairs.push_back({std::move(*key), std::move(*value)});
  }
  return pairs;
}

common::QueryValues QueryValuesOf(std::string_view query) {
  common::QueryValues values;
  for (auto& [k, v] : ParseQueryLenient(query)) values[k].push_back(std::move(v));
  return values;
}

void DeleteQuery(http::Request& req, std::string_view key) {
  common::QueryValues kept;
  for (auto& [k, v] : ParseQueryLenient(req.RawQuery())) {
    // Names are compared after decoding, so "%6Bey" is dropped for "key" too.
    if (!boost::beast::iequals(k, key)) kept[k].push_back(std::move(v));
  }
  std::string target(req.Path());
  std::string query = common::EncodeQuery(kept);
  if (!query.empty()) target += "?" + query;
  req.head.target(target);
}

}  // namespace kyr::endpoint::auth
