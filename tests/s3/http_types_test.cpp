/*
 * Checks that QueryMap::first gives a key's first value, or an empty string when the key is absent
 * or has no values, and that key case matters.
 */
#include "s3/http_types.h"

#include <gtest/gtest.h>

namespace hollin::s3 {
namespace {

TEST(QueryMapFirst, FirstValueOrEmpty) {
  const QueryMap query{
      {"uploadId", {"u1", "u2"}}, {"prefix", {""}}, {"delete", {}}, {"Max-Keys", {"5"}}};
  struct Row {
    const char* key;
    const char* want;
  };
  for (const Row& row : {Row{"uploadId", "u1"}, Row{"prefix", ""}, Row{"delete", ""},
                         Row{"missing", ""}, Row{"max-keys", ""}, Row{"Max-Keys", "5"}}) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(query.first(row.key), row.want);
  }
}

}  // namespace
}  // namespace hollin::s3
