/*
 * Writes a JSON tree as YAML by walking it recursively into one emitter. Before a string is
 * written, its text is tested against the forms a YAML reader would take for another type, and
 * matches are quoted. The tests lean towards quoting, as needless quotes do not change the value.
 */
#include "cli/yaml_text.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace kyr::cli {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The `unsigned char` parameter matters: `tolower` is undefined for negative values, which bytes
  // above 127 can be.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Integers and floats in YAML's notations, and texts that start like a date (a YAML reader
// may turn those into timestamps).
bool looksNumeric(std::string_view text) {
  // Four digits and a dash are enough, so "2024-05-01" and "1234-abc" both match.
  if (text.size() >= 5 && std::ranges::all_of(text.substr(0, 4), isDigit) && text[4] == '-') return true;
  // Reads the first character unchecked, so `text` must not be empty; `readsAsOtherType` handles
  // that case first.
  if (text[0] == '+' || text[0] == '-') text.remove_prefix(1);
  if (text.empty()) return false;
  // Hex digits are accepted after every prefix, so "0b12" is quoted too. A bare "0x" falls through
  // and fails the final length check.
  if (text.size() > 2 && text[0] == '0' && std::string_view("xXoObB").find(text[1]) != std::string_view::npos) {
    return std::ranges::all_of(text.substr(2), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '_'; });
  }
  std::size_t i = 0;
  bool digits = false;
  auto run = [&] {
    while (i < text.size() && (isDigit(text[i]) || text[i] == '_')) digits |= isDigit(text[i++]);
  };
  run();
  if (i < text.size() && text[i] == '.') {
    ++i;
    run();
  }
  // One digit on either side of the point suffices: "5." and ".5" go on, "." does not.
  if (!digits) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    // "1e5" is a number, "1e" stays a text.
    if (i == exponent) return false;
  }
  // Anything left over makes it a text: "1.2.3" stops at the second dot, at index 3 of 5.
  return i == text.size();
}

// True for plain scalars that a YAML 1.1 reader resolves to something other than a text.
bool readsAsOtherType(const std::string& text) {
  if (text.empty()) return true;
  static constexpr std::array<std::string_view, 14> kWords = {
      "~", "null", "true", "false", "yes", "no", "on", "off", "y", "n", ".inf", "-.inf", "+.inf", ".nan"};
  if (std::ranges::find(kWords, lower(text)) != kWords.end()) return true;
  return looksNumeric(text);
}

void emit(YAML::Emitter& out, const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::object:
      if (value.empty()) {
        // A block map without entries has no lines to show it, so an empty one is written in flow
        // style as {}.
        out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        return;
      }
      out << YAML::BeginMap;
      for (const auto& [key, member] : value.items()) {
        out << YAML::Key << key << YAML::Value;
        emit(out, member);
      }
      out << YAML::EndMap;
      return;
    case Type::array:
      if (value.empty()) {
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return;
      }
      out << YAML::BeginSeq;
      for (const auto& item : value) emit(out, item);
      out << YAML::EndSeq;
      return;
    case Type::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (readsAsOtherType(text)) out << YAML::DoubleQuoted;
      out << text;
      return;
    }
    case Type::boolean:
      // Written unquoted, which keeps it distinct from the string "true", which gets quotes.
      out << (value.get<bool>() ? "true" : "false");
      return;
    case Type::number_integer:
      out << value.get<std::int64_t>();
      return;
    case Type::number_unsigned:
      out << value.get<std::uint64_t>();
      return;
    case Type::number_float:
      out << value.get<double>();
      return;
    default:
      out << YAML::Null;
      return;
  }
}

}  // namespace

Result<std::string> ToYamlText(const nlohmann::ordered_json& value) {
  YAML::Emitter out;
  out.SetNullFormat(YAML::LowerNull);
  emit(out, value);
  // The emitter remembers a failure, so one check after the whole walk is enough.
  if (!out.good()) return Fail(out.GetLastError());
  std::string text = out.c_str();
  text += '\n';
  return text;
}

}  // namespace kyr::cli
