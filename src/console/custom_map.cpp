/*
 * Finds a value in a JSON object by a loosely matched key and turns it into text. GetString
 * normalises the wanted key once, then each stored key in turn until one matches.
 */
#include "console/custom_map.h"

#include <charconv>

namespace kyr::console {

std::string NormalizeMapKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    unsigned char u = static_cast<unsigned char>(c);
    // "Cert.Dir" becomes "cert/dir" and "cert-dir" becomes "certdir". Bytes from 0x80 up are kept,
    // so UTF-8 letters stay whole.
    if (u >= 'A' && u <= 'Z') out += static_cast<char>(u + 32);
    else if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '/' || u >= 0x80) out += c;
    else if (u == '.') out += '/';
  }
  return out;
}

std::string GetString(const CustomMap& map, std::string_view key) {
  if (!map.is_object()) return "";
  const std::string wanted = NormalizeMapKey(key);
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (NormalizeMapKey(it.key()) != wanted) continue;
    const auto& value = it.value();
    switch (value.type()) {
      case nlohmann::json::value_t::string: return value.get<std::string>();
      case nlohmann::json::value_t::null: return "";
      case nlohmann::json::value_t::boolean: return value.get<bool>() ? "true" : "false";
      case nlohmann::json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
      // Read as unsigned because values above 9223372036854775807 do not fit the signed type.
      case nlohmann::json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
      case nlohmann::json::value_t::number_float: {
        // Shortest text that reads back as the same number, never in exponent form.
        char buf[512];
        // 1e21 gives "1000000000000000000000". The longest doubles need well under 512 characters
        // in this form.
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.get<double>(), std::chars_format::fixed);
        return ec == std::errc() ? std::string(buf, end) : value.dump();
      }
      // Arrays and objects come back as compact JSON text.
      default: return value.dump();
    }
  }
  return "";
}

}  // namespace kyr::console
