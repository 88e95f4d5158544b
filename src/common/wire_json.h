// JSON as the wire expects it: members in declaration order (ordered_json), map keys sorted,
// "<", ">" and "&" escaped as \u003c, \u003e, \u0026, and member names matched without
// regard to case on read.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kyr::common {

// Compact text; invalid UTF-8 becomes U+FFFD, U+2028 and U+2029 are escaped as well.
std::string DumpWireJson(const nlohmann::ordered_json& value);
std::string DumpWireJson(const nlohmann::json& value);

// The member named `key`: the exact name if present, else the first whose name equals it
// ignoring ASCII case. Null when `object` is not an object or has no such member.
template <typename Json>
const Json* FindMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& name = it.key();
    if (name.size() != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
      same = lower(name[i]) == lower(key[i]);
    }
    if (same) return &*it;
  }
  return nullptr;
}

}  // namespace kyr::common
