#include "cli/yaml_text.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace kyr::cli {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Numbers in any YAML notation (and dates, which are digits and dashes); quoting a few
// harmless look-alikes as well costs nothing.
bool looksNumeric(std::string_view text) {
  std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i == text.size()) return false;
  if (text.size() > i + 2 && text[i] == '0' && std::string_view("xXoObB").find(text[i + 1]) != std::string_view::npos) {
    return std::ranges::all_of(text.substr(i + 2), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '_'; });
  }
  bool digit = false;
  for (char c : text.substr(i)) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digit = true;
    } else if (std::string_view("._eE+-").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return digit;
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
  if (!out.good()) return Fail(out.GetLastError());
  std::string text = out.c_str();
  text += '\n';
  return text;
}

}  // namespace kyr::cli
