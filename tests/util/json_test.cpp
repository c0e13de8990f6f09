/*
 * Pins down the exact bytes of JSON output, the error for cut-off input, and a quick reader
 * limited to flat objects of strings. The table test runs a text through the quick reader first
 * and, if that answered, through the full parser, then compares both results as Json values.
 */
#include "util/json.h"

#include <gtest/gtest.h>

namespace hollin::util {
namespace {

TEST(DumpJson, CompactSortedAndHtmlSafe) {
  Json doc = Json::object();
  doc["zeta"] = "<a href='x'>&</a>";
  doc["Alpha"] = true;
  doc["alpha"] = Json::array({1, "two"});
  doc["\xC3\xA9"] = "\xE2\x80\xA8";
  // Keys were added as zeta, Alpha, alpha, \xC3\xA9 and must come out in byte order: 0x41, 0x61,
  // 0x7A, 0xC3. Angle brackets, the ampersand and U+2028 are escaped, while the apostrophe and the
  // accented key stay raw.
  EXPECT_EQ(dumpJson(doc),
            "{\"Alpha\":true,\"alpha\":[1,\"two\"],"
            "\"zeta\":\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\","
            "\"\xC3\xA9\":\"\\u2028\"}");
  EXPECT_EQ(dumpJson(Json::object()), "{}");
}

TEST(ParseJson, ReportsErrors) {
  EXPECT_TRUE(parseJson("{\"a\":1}").has_value());
  auto bad = parseJson("{\"a\":");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("parse error"), std::string::npos);
}

// The quick reader of flat string objects must agree with the full parser wherever it
// answers, and leave everything else to it.
TEST(ParsePlainStringObject, AgreesWithTheFullParserOrDeclines) {
  struct Case {
    const char* name;
    std::string text;
    // False covers broken text and also valid JSON that the quick reader must decline, such as a
    // number value.
    bool plain;
  };
  const Case cases[] = {
      {"record", R"({"content-type":"text/plain","etag":"0123abcd"})", true},
      {"spaces", " {\n \"a\" : \"1\" ,\t\"b\":\"\" }\r\n", true},
      {"empty", "{}", true},
      {"empty_spaced", " { } ", true},
      {"duplicate_last_wins", R"({"a":"1","a":"2"})", true},
      {"escape", R"({"a":"x\"y"})", false},
      {"unicode_escape", R"({"a":"\u00e9"})", false},
      {"utf8", "{\"a\":\"\xc3\xa9\"}", false},
      {"bad_utf8", "{\"a\":\"\xff\"}", false},
      {"control", "{\"a\":\"x\ty\"}", false},
      {"number", R"({"a":1})", false},
      {"nested", R"({"a":{"b":"c"}})", false},
      {"array", R"(["a"])", false},
      {"trailing_comma", R"({"a":"1",})", false},
      {"trailing_text", R"({"a":"1"} x)", false},
      {"unterminated", R"({"a":"1")", false},
      {"open_string", R"({"a":"1)", false},
      {"missing_colon", R"({"a" "1"})", false},
      {"empty_text", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto quick = parsePlainStringObject(c.text);
    EXPECT_EQ(quick.has_value(), c.plain);
    if (!quick) {
      continue;
    }
    auto full = parseJson(c.text);
    ASSERT_TRUE(full);
    Json fromQuick = Json::object();
    for (const auto& [name, value] : *quick) {
      // Assignment lets a later pair replace an earlier one, so a given as 1 and then 2 ends as 2.
      fromQuick[std::string(name)] = std::string(value);
    }
    EXPECT_EQ(fromQuick, *full);
  }
}

}  // namespace
}  // namespace hollin::util
