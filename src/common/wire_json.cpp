#include "common/wire_json.h"

namespace kyr::common {
namespace {

// These characters only ever appear inside strings of valid JSON text, so escaping them in
// the dumped text is the same as escaping them in every string.
std::string escapeHtmlSensitive(const std::string& dumped) {
  std::string out;
  out.reserve(dumped.size() + 16);
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    char c = dumped[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
               (dumped[i + 2] == '\xA8' || dumped[i + 2] == '\xA9')) {
      out += dumped[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string DumpWireJson(const nlohmann::ordered_json& value) {
  return escapeHtmlSensitive(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string DumpWireJson(const nlohmann::json& value) {
  return escapeHtmlSensitive(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace kyr::common
