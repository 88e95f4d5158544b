/*
 * Messages and record lists take separate routes to a stream. The printf-style functions format
 * the whole message first, then write it as one line and flush. For records, the JSON and YAML
 * branches of Print gather them into one array and serialise that, while the table branch has
 * cellText produce the text of the record cells, measures the columns over all rows and pads to
 * those widths. A record or path of the wrong kind puts an error text in its own cell, so the rest
 * of the table still prints.
 */
#include "cli/printer.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cli/yaml_text.h"
#include "common/printf_format.h"
#include "common/wire_json.h"

namespace kyr::cli {
namespace {

using Json = nlohmann::ordered_json;

void writeLine(std::ostream& out, const std::string& text) {
  out << text << '\n';
  // Flushed per line, because the process may end through _Exit, which leaves stream buffers
  // unwritten.
  out.flush();
}

// Re-indents compact JSON the way the pretty form shows it: one blank per level, "key": value.
// Working on the compact text keeps the wire escaping of DumpWireJson.
std::string indentJson(std::string_view compact) {
  // The text [{"a":1}] becomes five lines indented by 0, 1, 2, 1 and 0 blanks: depth rises to 2 at
  // the inner brace and each closing bracket lowers it before its own line starts.
  std::string out;
  int depth = 0;
  bool in_string = false;
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level), ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (in_string) {
      out += c;
      if (c == '\\') {
        // The escaped character is copied along with its backslash, so an escaped quote does not
        // end the string. This relies on well-formed JSON, where a character follows every
        // backslash.
        out += compact[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        // An empty object or array is copied as a pair, which keeps it on one line and leaves
        // depth unchanged.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
        } else {
          newline(++depth);
        }
        break;
      case '}':
      case ']':
        newline(--depth);
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Kind names for the error texts of cellText. Null counts as "ptr", and an object reaches the
// default, "struct".
std::string kindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "ptr";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::number_integer: return "int64";
    case Json::value_t::number_unsigned: return "uint64";
    case Json::value_t::number_float: return "float64";
    case Json::value_t::array: return "slice";
    default: return "struct";
  }
}

// An empty object passes too, so plainText turns it into an empty cell and not into {}.
bool isTextMap(const Json& value) {
  if (!value.is_object()) return false;
  for (const auto& member : value) {
    if (!member.is_string()) return false;
  }
  return true;
}

// Null becomes empty, a string loses its quotes, and an object holding only strings becomes pairs:
// {"a":"x","b":"y"} reads a=x,b=y. Numbers, booleans, arrays and mixed objects stay JSON.
std::string plainText(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  if (isTextMap(value)) {
    std::string out;
    for (const auto& [key, member] : value.items()) {
      if (!out.empty()) out += ',';
      out += key + "=" + member.get<std::string>();
    }
    return out;
  }
  return common::DumpWireJson(value);
}

// A Formatter gets the whole record and bypasses the path. Otherwise the path is walked member by
// member: in "limits.data" the first part ends at the point at index 6, the second starts at 7 and
// finds no further point, so its member fills the cell. A missing member gives an empty cell, but
// stepping into a value that is not an object, null included, gives an error text.
std::string cellText(const TableColumn& column, const Json& record) {
  if (column.Formatter) return column.Formatter(record);
  if (!record.is_object()) return "one level pointer or struct interface should be supplied. received:" + kindName(record);
  const std::string& path = column.KeyPath.empty() ? column.Title : column.KeyPath;
  const Json* current = &record;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    std::string_view part = std::string_view(path).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!current->is_object()) return "not supported kind:" + kindName(*current);
    current = common::FindMember(*current, part);
    if (current == nullptr) return "";
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return plainText(*current);
}

// Display width in characters: counts UTF-8 lead bytes, not continuation bytes.
std::size_t displayWidth(std::string_view text) {
  std::size_t width = 0;
  for (unsigned char c : text) {
    // The letter é is the bytes C3 A9: C3 counts, A9 matches the continuation pattern and does
    // not, so the width is 1.
    if ((c & 0xC0) != 0x80) ++width;
  }
  return width;
}

// Turns "agent_name" into "AGENT NAME". The cast to unsigned char is needed because toupper is
// undefined for negative values.
std::string headerTitle(std::string_view title) {
  std::string out;
  for (char c : title) {
    if (c == '_') {
      out += ' ';
    } else {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

}  // namespace

void Printf(std::ostream* writer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = common::VFormat(format, args);
  va_end(args);
  writeLine(writer ? *writer : std::cout, text);
}

void PrintfError(std::ostream* writer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = common::VFormat(format, args);
  va_end(args);
  writeLine(writer ? *writer : std::cerr, text);
}

void PrintfErrorAndExit(std::ostream* writer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = common::VFormat(format, args);
  va_end(args);
  writeLine(writer ? *writer : std::cerr, text);
  // writeLine has flushed only its own stream; without this, earlier output still buffered in
  // std::cout would be lost at _Exit.
  std::cout.flush();
  std::_Exit(1);
}

PrintRecord ToPrintRecord(const TableData& row) {
  Json json = {{"key", row.Key}, {"value", row.Value}};
  return {json, json};
}

// KeyPath is left empty, so the titles double as member names and must match the keys that
// ToPrintRecord writes.
std::vector<TableColumn> KeyValueColumns() {
  return {TableColumn{.Title = "key"}, TableColumn{.Title = "value"}};
}

void PrintConsole(std::ostream& writer, std::span<const TableColumn> columns, std::span<const PrintRecord> data,
                  bool hide_header, bool wide) {
  std::vector<const TableColumn*> shown;
  for (const auto& column : columns) {
    if (!column.WideOnly || wide) shown.push_back(&column);
  }
  if (shown.empty()) return;

  std::vector<std::vector<std::string>> rows;
  if (!hide_header) {
    auto& header = rows.emplace_back();
    for (const auto* column : shown) header.push_back(headerTitle(column->Title));
  }
  for (const auto& record : data) {
    auto& row = rows.emplace_back();
    for (const auto* column : shown) row.push_back(cellText(*column, record.json));
  }

  // Every row has one cell per shown column, header included, so the widths can be indexed by cell
  // position. Being the maximum, a width is never below a cell's own, and the padding subtraction
  // below cannot wrap.
  std::vector<std::size_t> widths(shown.size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], displayWidth(row[i]));
  }
  std::string out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    bool is_header = !hide_header && r == 0;
    for (std::size_t i = 0; i < rows[r].size(); ++i) {
      const std::string& cell = rows[r][i];
      out += cell;
      out.append(widths[i] - displayWidth(cell), ' ');
      out += (is_header && i + 1 == rows[r].size()) ? " " : "   ";
    }
    out += '\n';
  }
  writer << out;
  writer.flush();
}

void Print(std::ostream& writer, std::span<const TableColumn> columns, std::span<const PrintRecord> data,
           bool hide_header, bool pretty, std::string_view format) {
  if (format == "json") {
    Json list = Json::array();
    for (const auto& record : data) list.push_back(record.json);
    std::string text = common::DumpWireJson(list);
    writer << (pretty ? indentJson(text) : text);
    writer.flush();
  } else if (format == "yaml") {
    Json list = Json::array();
    for (const auto& record : data) list.push_back(record.yaml);
    auto text = ToYamlText(list);
    if (!text) {
      // The message goes to standard output, not to `writer`, which receives nothing in this case.
      Printf(nullptr, "error on converting to yaml %s", text.error().Text().c_str());
      return;
    }
    writer << *text;
    writer.flush();
  } else if (format == "console" || format == "wide") {
    PrintConsole(writer, columns, data, hide_header, format == "wide");
  }
}

}  // namespace kyr::cli
