/*
 * Splits request targets and query strings and compares the pieces with tables of expected
 * results. A target yields a decoded path, the same path as it was sent, and the raw query; a
 * query yields a map from each key to its values in order.
 */
#include "http/request_target.h"

#include <gtest/gtest.h>

namespace hollin::http {
namespace {

TEST(ParseRequestTarget, SplitsAndDecodes) {
  struct Case {
    const char* name;
    const char* target;
    const char* path;
    const char* rawPath;
    const char* rawQuery;
  };
  const Case cases[] = {
      {"plain", "/b/k", "/b/k", "/b/k", ""},
      {"escaped_space_and_plus", "/b/a%20b+c", "/b/a b+c", "/b/a%20b+c", ""},
      {"query", "/b?list-type=2&prefix=a", "/b", "/b", "list-type=2&prefix=a"},
      {"escaped_slash_stays_in_key", "/b/a%2Fb", "/b/a/b", "/b/a%2Fb", ""},
      {"absolute_form", "http://host:9000/b/k?acl", "/b/k", "/b/k", "acl"},
      {"absolute_form_without_path", "https://host", "/", "/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseRequestTarget(c.target);
    ASSERT_TRUE(got.has_value());
    {
      EXPECT_EQ(got->path, c.path);
      EXPECT_EQ(got->rawPath, c.rawPath);
      EXPECT_EQ(got->rawQuery, c.rawQuery);
    }
  }
}

TEST(ParseRequestTarget, RejectsMalformedEscape) {
  // The escapes fail for different reasons: digits that are not hexadecimal, one digit missing,
  // both missing.
  for (const char* target : {"/b/%zz", "/b/%2", "/b/%"}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(parseRequestTarget(target).has_value());
  }
}

TEST(ParseQuery, KeysValuesAndSkippedPieces) {
  // A plus means a space here, though not in a path. The pieces with a bad escape or a semicolon
  // are left out, while an empty key is kept.
  const auto query = parseQuery("acl&a=1&a=2&b=x+y%21&&c=&bad=%zz&semi=1;2&=v");
  EXPECT_EQ(query.at("acl"), std::vector<std::string>{""});
  EXPECT_EQ(query.at("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(query.at("b"), std::vector<std::string>{"x y!"});
  EXPECT_EQ(query.at("c"), std::vector<std::string>{""});
  EXPECT_EQ(query.count("bad"), 0u);
  EXPECT_EQ(query.count("semi"), 0u);
  EXPECT_EQ(query.at(""), std::vector<std::string>{"v"});
}

}  // namespace
}  // namespace hollin::http
