/*
 * Checks which object keys are accepted, running one table of keys through validateObjectKey for
 * both uses, lookup and write, and comparing errno codes. A second table checks that the refusal's
 * message states the broken rule.
 */
#include "store/object_key.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace hollin::store {
namespace {

// The two codes differ just for keys that are not valid UTF-8: these can still be read and
// deleted, but not written.
struct KeyRow {
  const char* name;
  std::string key;
  int lookupErr;  // 0: valid for reads and deletions
  int writeErr;   // 0: valid for writes
};

TEST(ValidateObjectKey, Table) {
  std::string longest;
  // Builds a key of exactly 1024 bytes: five rounds of 201 bytes give 1005, and 19 more fill it
  // up. The strict comparison leaves at least one byte for the last part, so the key never ends in
  // a slash.
  while (longest.size() + 201 < kMaxKeyBytes) {
    longest += std::string(200, 'k') + "/";
  }
  longest += std::string(kMaxKeyBytes - longest.size(), 'k');
  const std::string longName(kMaxKeyNameBytes, 'n');
  // The nul row passes its length explicitly, since a plain literal would end at the NUL and test
  // just "a".
  const KeyRow rows[] = {
      {"plain", "a", 0, 0},
      {"nested", "a/b/c", 0, 0},
      {"folder", "a/", 0, 0},
      {"dots_inside_names", "a.b/..c/d..", 0, 0},
      {"control_bytes_and_utf8", "\x01tab\there/\xc3\xa9t\xc3\xa9", 0, 0},
      {"longest_key", longest, 0, 0},
      {"longest_name", longName + "/" + longName, 0, 0},
      {"not_utf8", "caf\xe9", 0, EILSEQ},
      {"overlong_utf8", "\xc0\xaf", 0, EILSEQ},
      {"empty", "", EINVAL, EINVAL},
      {"nul", std::string("a\0b", 3), EINVAL, EINVAL},
      {"leading_slash", "/a/b", EINVAL, EINVAL},
      {"slash_only", "/", EINVAL, EINVAL},
      {"double_slash", "a//b", EINVAL, EINVAL},
      {"double_trailing_slash", "a//", EINVAL, EINVAL},
      {"dot_part", "a/./b", EINVAL, EINVAL},
      {"dot", ".", EINVAL, EINVAL},
      {"dot_folder", "./", EINVAL, EINVAL},
      {"dotdot_part", "a/x/../b", EINVAL, EINVAL},
      {"dotdot_last", "a/..", EINVAL, EINVAL},
      {"escape", "../etc", EINVAL, EINVAL},
      {"one_byte_too_long", longest + "k", ENAMETOOLONG, ENAMETOOLONG},
      {"name_too_long", "a/" + longName + "n", ENAMETOOLONG, ENAMETOOLONG},
  };
  for (const KeyRow& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& [use, err] :
         {std::pair{KeyUse::Lookup, row.lookupErr}, std::pair{KeyUse::Write, row.writeErr}}) {
      auto valid = validateObjectKey(row.key, use);
      EXPECT_EQ(valid ? 0 : valid.error().code, err)
          << (valid ? std::string() : valid.error().message);
    }
  }
}

// A refusal says why, so a client can tell what to change.
TEST(ValidateObjectKey, MessagesNameTheRule) {
  struct Row {
    std::string key;
    const char* says;
  };
  const Row rows[] = {
      {"a//b", "empty part"},
      {"/a", "begins with \"/\""},
      {"a/./b", "a part \".\""},
      {"a/../b", "a part \"..\""},
      {std::string(kMaxKeyBytes + 1, 'k'), "1025 bytes, at most 1024"},
      {"x/" + std::string(kMaxKeyNameBytes + 1, 'n'), "one part between slashes has 256 bytes"},
      {"caf\xe9", "valid UTF-8"},
  };
  for (const Row& row : rows) {
    auto valid = validateObjectKey(row.key, KeyUse::Write);
    ASSERT_FALSE(valid) << row.key;
    // Looks for a fragment, so the wording around it may change freely while the rule and the
    // numbers must stay.
    EXPECT_NE(valid.error().message.find(row.says), std::string::npos) << valid.error().message;
  }
}

}  // namespace
}  // namespace hollin::store
