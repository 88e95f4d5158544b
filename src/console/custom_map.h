// The two map types of the console records: a text map and a general map of JSON values
// whose text getter forgives differences in case and punctuation of the keys.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kyr::console {

using CustomStringMap = std::map<std::string, std::string>;

// A JSON object (null when empty). Keys are kept sorted.
using CustomMap = nlohmann::json;

// The value under `key` as text. Keys match after normalising both sides (lower case; runs
// of characters other than letters, digits, "_", "/" and "." dropped; "." read as "/"), the
// first match in key order wins. Missing keys and null give "", texts come back unchanged,
// numbers as plain decimals, booleans as true or false.
std::string GetString(const CustomMap& map, std::string_view key);

// The normal form used by GetString; exposed for callers that look keys up themselves.
std::string NormalizeMapKey(std::string_view key);

}  // namespace kyr::console
