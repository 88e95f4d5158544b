/*
 * Turns JSON text into a value or an error Result, and names a JSON value's type for the decoder's
 * mismatch messages.
 */
#include "console/json_fields.h"

namespace kyr::console {

namespace json_detail {
// Integers, unsigned integers and floats share one name, so 1.5 in an integer field is reported as
// a number.
const char* jsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_float: return "number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "number";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    default: return "null";
  }
}
}  // namespace json_detail

Result<nlohmann::json> ParseJsonText(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its reason.
    std::string what = e.what();
    // The first "] " closes the tag, and the erase takes both of its characters as well.
    if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos)
      what.erase(0, pos + 2);
    return Fail("invalid JSON: " + what);
  }
}

}  // namespace kyr::console
