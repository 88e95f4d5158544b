/*
 * Renders small records through Print and compares the whole output, blanks included. JSON and
 * YAML write the records themselves, while "console" and "wide" lay them out through the column
 * list. One helper captures the output in a string and another builds key/value records; the last
 * test covers the error path that ends the process.
 */
#include "cli/printer.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kyr::cli {
namespace {

using Json = nlohmann::ordered_json;

// The two flags sit side by side in the calls: hide_header comes first and matters for tables,
// pretty comes second and matters for JSON.
std::string printed(const std::vector<TableColumn>& columns, const std::vector<PrintRecord>& data, bool hide_header,
                    bool pretty, std::string_view format) {
  std::ostringstream out;
  Print(out, columns, data, hide_header, pretty, format);
  return out.str();
}

std::vector<PrintRecord> rows(std::initializer_list<TableData> list) {
  std::vector<TableData> data(list);
  return ToPrintList<TableData>(data);
}

TEST(Printer, JsonIsCompactOrIndentedByOneBlankWithoutTrailingLineFeed) {
  auto data = rows({{"A", "1"}, {"B", "2"}});
  EXPECT_EQ(printed(KeyValueColumns(), data, true, false, "json"), R"([{"key":"A","value":"1"},{"key":"B","value":"2"}])");
  // Each nesting level adds one blank, so the braces stand after one and the keys after two.
  EXPECT_EQ(printed(KeyValueColumns(), data, true, true, "json"),
            "[\n {\n  \"key\": \"A\",\n  \"value\": \"1\"\n },\n {\n  \"key\": \"B\",\n  \"value\": \"2\"\n }\n]");
  // The pretty form keeps the wire escaping and leaves punctuation inside texts alone.
  EXPECT_EQ(printed(KeyValueColumns(), rows({{"<a>", "x,{y}:[]"}}), true, true, "json"),
            "[\n {\n  \"key\": \"\\u003ca\\u003e\",\n  \"value\": \"x,{y}:[]\"\n }\n]");
  // An empty list stays on one line even in the pretty form.
  EXPECT_EQ(printed(KeyValueColumns(), {}, true, true, "json"), "[]");
}

TEST(Printer, YamlKeepsTextsThatLookLikeOtherTypesQuoted) {
  // The number 3 is written bare, while the texts "10", "true" and "" need quotes, or a reader
  // would take them for a number, a flag and null. "1.0.0" is no number, so it stays plain.
  auto data = rows({{"Plan Name", "Free"}, {"Custom Domains", 3}, {"Version", "1.0.0"}, {"Count", "10"},
                    {"Flag", "true"}, {"Empty", ""}});
  EXPECT_EQ(printed(KeyValueColumns(), data, true, false, "yaml"),
            "- key: Plan Name\n  value: Free\n"
            "- key: Custom Domains\n  value: 3\n"
            "- key: Version\n  value: 1.0.0\n"
            "- key: Count\n  value: \"10\"\n"
            "- key: Flag\n  value: \"true\"\n"
            "- key: Empty\n  value: \"\"\n");
}

TEST(Printer, KeyValueTableAlignsValuesAfterTheWidestKey) {
  // A column is as wide as its widest cell plus three blanks. "Agent Zone" has 10 letters, so the
  // values start at offset 13, and the value cells are padded to 6 + 3 = 9.
  std::string out = printed(KeyValueColumns(), rows({{"Name", "dev"}, {"Agent Zone", "in-blr"}}), true, false, "console");
  EXPECT_EQ(out, "Name         dev      \nAgent Zone   in-blr   \n");
  EXPECT_EQ(out.find("dev"), 13u);  // column 14 counting from 1
}

TEST(Printer, TableHeaderIsUpperCasedAndEndsWithOneBlank) {
  // Without a KeyPath the title itself is the key looked up in the record. In the header its
  // underscore becomes a blank.
  std::vector<TableColumn> columns = {{.Title = "name"}, {.Title = "description"}, {.Title = "the_extra", .WideOnly = true}};
  std::vector<PrintRecord> zones = {{Json{{"name", "in-blr"}, {"description", "Bangalore"}, {"the_extra", "x"}}, {}},
                                    {Json{{"name", "us-east-long"}, {"description", "Virginia"}}, {}}};
  // The last header cell gets one blank, but the cells below keep the full padding: "DESCRIPTION"
  // takes 12 characters, "Bangalore" is padded to 14.
  EXPECT_EQ(printed(columns, zones, false, false, "console"),
            "NAME           DESCRIPTION \n"
            "in-blr         Bangalore     \n"
            "us-east-long   Virginia      \n");
  // The wide format adds the WideOnly column. The second record has no such key, so its cell is
  // only padding.
  EXPECT_EQ(printed(columns, zones, false, false, "wide"),
            "NAME           DESCRIPTION   THE EXTRA \n"
            "in-blr         Bangalore     x           \n"
            "us-east-long   Virginia                  \n");
}

TEST(Printer, CellsFollowKeyPathsIgnoringCase) {
  Json record = {{"limits", {{"Domain", 2}, {"labels", {{"a", "1"}, {"b", "2"}}}}}, {"name", "free"}, {"nothing", nullptr}};
  struct Case {
    std::string key_path;
    std::string cell;
  };
  // A map is joined as "a=1,b=2", and a missing key or a null gives an empty cell. A path that
  // goes below a text puts a message in the cell instead of failing.
  for (const auto& [key_path, cell] : std::vector<Case>{
           {"Name", "free"},
           {"LIMITS.domain", "2"},
           {"limits.labels", "a=1,b=2"},
           {"limits.missing", ""},
           {"nothing", ""},
           {"name.more", "not supported kind:string"},
       }) {
    std::vector<TableColumn> columns = {{.Title = "x", .KeyPath = key_path}};
    EXPECT_EQ(printed(columns, {{record, {}}}, true, false, "console"), cell + "   \n")
        << key_path;
  }
  std::vector<TableColumn> columns = {{.Title = "x"}};
  // A record that is no object cannot be searched by key, so the cell holds a message.
  EXPECT_EQ(printed(columns, {{Json("plain"), {}}}, true, false, "console"),
            "one level pointer or struct interface should be supplied. received:string   \n");
  // The formatter receives the whole record and replaces the key lookup; the record has no key
  // "x".
  columns[0].Formatter = [](const Json& r) { return r.at("name").get<std::string>() + "!"; };
  EXPECT_EQ(printed(columns, {{record, {}}}, true, false, "console"), "free!   \n");
}

TEST(Printer, UnknownFormatPrintsNothing) {
  EXPECT_EQ(printed(KeyValueColumns(), rows({{"A", "1"}}), false, false, "xml"), "");
}

TEST(PrinterDeathTest, PrintfErrorAndExitEndsWithStatusOne) {
  // The child's standard error must hold the second message alone: the first goes to the sink, a
  // null stream means standard error, and the line feed is added by the function.
  EXPECT_EXIT(
      {
        std::ostringstream sink;
        Printf(&sink, "not %s", "shown");
        PrintfErrorAndExit(nullptr, "error: %s", "login required");
      },
      testing::ExitedWithCode(1), "^error: login required\n$");
}

}  // namespace
}  // namespace kyr::cli
