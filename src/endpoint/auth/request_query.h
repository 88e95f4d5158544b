// Reading and rewriting the query of a request the way browser-facing servers do: pieces
// with broken escapes are skipped instead of failing the whole query.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/http_text.h"
#include "endpoint/http/request.h"

namespace kyr::endpoint::auth {

struct QueryPair {
  std::string key;
  std::string value;
};

// The parameters in the order they came.
std::vector<QueryPair> ParseQueryLenient(std::string_view query);

// The parameters by key, for re-encoding with sorted keys.
common::QueryValues QueryValuesOf(std::string_view query);

// Drops every parameter named `key` in any letter case and stores the re-encoded rest,
// sorted by key, in the request's target (even when nothing was dropped).
void DeleteQuery(http::Request& req, std::string_view key);

}  // namespace kyr::endpoint::auth
