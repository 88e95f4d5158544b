// User-facing output of the commands: line printers for messages and fatal errors, and the
// record printer that renders a list of records as a console table, JSON or YAML.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kyr::cli {

// Write the formatted text and a line feed to `writer` (standard output when null).
void Printf(std::ostream* writer, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same, to standard error when `writer` is null.
void PrintfError(std::ostream* writer, const char* format, ...) __attribute__((format(printf, 2, 3)));
// PrintfError, then ends the process with status 1 at once: nothing else gets to run.
[[noreturn]] void PrintfErrorAndExit(std::ostream* writer, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// One record as the printer sees it: its JSON form (also the source of table cells) and its
// YAML form, which may use other keys.
struct PrintRecord {
  nlohmann::ordered_json json;
  nlohmann::ordered_json yaml;
};

// One key/value row of the account and run commands' tables.
struct TableData {
  nlohmann::ordered_json Key;
  nlohmann::ordered_json Value;
};
PrintRecord ToPrintRecord(const TableData& row);

// Builds the printer's list from records that have a `ToPrintRecord` overload.
template <typename T>
std::vector<PrintRecord> ToPrintList(std::span<const T> records) {
  std::vector<PrintRecord> list;
  list.reserve(records.size());
  for (const T& record : records) list.push_back(ToPrintRecord(record));
  return list;
}

struct TableColumn {
  std::string Title;
  // Point-separated member names, matched ignoring case; empty means `Title`.
  std::string KeyPath;
  // "relative_time" shows a time relative to now.
  std::string Style;
  bool WideOnly = false;
  std::function<std::string(const nlohmann::ordered_json&)> Formatter;
};

// Prints `data` in `format`: "json" (compact, or indented by one blank with `pretty`; no
// trailing line feed), "yaml", "console" or "wide" (a borderless table); any other format
// prints nothing.
void Print(std::ostream& writer, std::span<const TableColumn> columns, std::span<const PrintRecord> data,
           bool hide_header, bool pretty, std::string_view format);

// The console table on its own; exposed for the run commands' summaries.
void PrintConsole(std::ostream& writer, std::span<const TableColumn> columns, std::span<const PrintRecord> data,
                  bool hide_header, bool wide);

// The two columns of a key/value table.
std::vector<TableColumn> KeyValueColumns();

}  // namespace kyr::cli
