/*
 * Checks the text that the command line prints for results: sizes in human form, aligned tables,
 * and dictionaries, lists or single values as text or JSON. The first three tests loop over named
 * rows, and SCOPED_TRACE puts the row's name into a failure report, so a new case needs just a new
 * row. Expected strings are compared whole, so spaces and line ends are part of the format.
 */
#include "cli/result_printing.h"

#include <sstream>

#include <gtest/gtest.h>

namespace hollin::cli {
namespace {

TEST(FormatSize, HumanForms) {
  struct Row {
    const char* name;
    int64_t size;
    const char* expected;
  };
  // Units change at powers of 1024, and the tenth is cut: 2047 / 1024 is 1.999 and prints as 1.9K,
  // which also keeps 1048575 at 1023.9K instead of 1024.0K. P is the last unit, so INT64_MAX
  // prints as 8191.9P.
  const Row rows[] = {
      {"zero", 0, "0 bytes"},
      {"one", 1, "1 byte"},
      {"two", 2, "2 bytes"},
      {"negative", -1, "-1 bytes"},
      {"below_kilo", 1023, "1023 bytes"},
      {"one_kilo", 1024, "1.0K"},
      {"tenths_cut_not_rounded", 2047, "1.9K"},
      {"one_and_half", 1536, "1.5K"},
      {"just_below_mega", 1048575, "1023.9K"},
      {"one_mega", 1048576, "1.0M"},
      {"one_giga", int64_t{1} << 30, "1.0G"},
      {"one_tera", int64_t{1} << 40, "1.0T"},
      {"one_peta", int64_t{1} << 50, "1.0P"},
      {"stays_peta", int64_t{1} << 60, "1024.0P"},
      {"largest", INT64_MAX, "8191.9P"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(formatSize(row.size), row.expected);
  }
}

TEST(MakeTable, AlignsColumnsWithoutTrailingSpaces) {
  struct Row {
    const char* name;
    std::vector<std::string> headers;
    std::map<std::string, std::vector<std::string>> rows;
    // -1 keeps the order of the map's keys; 0 sorts by the first cell, which puts K1 of key b
    // before K2 of key a.
    int sortingColumn;
    const char* expected;
  };
  // A column is as wide as its longest cell or header plus two spaces: alpha-long has 10
  // characters, so TYPE starts at offset 12.
  const Row rows[] = {
      {"sorted_by_key",
       {"NAME", "TYPE"},
       {{"b", {"bravo", "x"}}, {"a", {"alpha-long", "yy"}}},
       -1,
       "NAME        TYPE\n"
       "alpha-long  yy\n"
       "bravo       x\n"},
      {"sorted_by_column",
       {"ACCESS", "SIZE"},
       {{"a", {"K2", "1"}}, {"b", {"K1", "22"}}},
       0,
       "ACCESS  SIZE\n"
       "K1      22\n"
       "K2      1\n"},
      {"cells_shorter_than_headers",
       {"LONGHEADER", "X"},
       {{"k", {"a", "b"}}},
       -1,
       "LONGHEADER  X\n"
       "a           b\n"},
      {"empty_last_cell_has_no_padding",
       {"A", "B"},
       {{"k", {"value", ""}}},
       -1,
       "A      B\n"
       "value  \n"},
      {"no_rows", {"ONLY"}, {}, -1, "ONLY\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(makeTableFromStringRecords(row.headers, row.rows, row.sortingColumn), row.expected);
  }
}

TEST(WriteResult, TextAndJsonForms) {
  struct Row {
    const char* name;
    util::Json value;
    bool json;
    const char* expected;
  };
  // Text lines end in a newline, but the JSON form has none.
  const Row rows[] = {
      {"dictionary_aligned",
       {{"access", "K1"}, {"readonly", true}},
       false,
       "ACCESS    K1\nREADONLY  true\n"},
      {"dictionary_values_trimmed", {{"a", "  x  "}, {"num", 42}}, false, "A    x\nNUM  42\n"},
      {"nested_list_joined", {{"props", {"a", 1, false}}}, false, "PROPS  a, 1, false\n"},
      {"nested_dictionary_pairs", {{"m", {{"b", "2"}, {"a", "1"}}}}, false, "M  a:1, b:2\n"},
      {"list_one_line_each", util::Json::array({" a ", "b"}), false, "a\nb\n"},
      {"single_value", util::Json(7), false, "7\n"},
      {"empty_dictionary_text", util::Json::object(), false, ""},
      {"empty_list_text", util::Json::array(), false, ""},
      {"empty_dictionary_json", util::Json::object(), true, "{}"},
      {"json_sorted_and_escaped",
       {{"z", "<&>"}, {"a", 1}},
       true,
       "{\"a\":1,\"z\":\"\\u003c\\u0026\\u003e\"}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::ostringstream out;
    writeResult(out, row.value, row.json);
    EXPECT_EQ(out.str(), row.expected);
  }
}

TEST(GetSortedKeys, AscendingByteOrder) {
  // The map runs in descending order, b, a, B, so returning its own order would fail. 'B' (0x42)
  // sorts before 'a' (0x61).
  const std::map<std::string, int, std::greater<>> map = {{"b", 1}, {"B", 2}, {"a", 3}};
  EXPECT_EQ(getSortedKeys(map), (std::vector<std::string>{"B", "a", "b"}));
}

}  // namespace
}  // namespace hollin::cli
