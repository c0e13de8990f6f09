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

}  // namespace
}  // namespace hollin::util
