/*
 * Checks the path helpers on made-up paths, comparing plain strings and yes-or-no answers.
 */
#include "store/paths.h"

#include <gtest/gtest.h>

namespace hollin::store {
namespace {

struct CleanCase {
  const char* name;
  const char* input;
  const char* cleaned;
};

TEST(CleanPath, Table) {
  // A ".." stops at the root of a rooted path but is kept at the start of a relative one. Names
  // such as "..c" and "..." are ordinary components and stay.
  const CleanCase cases[] = {
      {"empty", "", "."},
      {"dot", ".", "."},
      {"root", "/", "/"},
      {"repeated_slashes", "a//b///c", "a/b/c"},
      {"dot_components", "./a/./b/.", "a/b"},
      {"trailing_slash", "/m/0/x/", "/m/0/x"},
      {"dotdot_inside", "/m/0/a/../b", "/m/0/b"},
      {"dotdot_above_root", "/../x", "/x"},
      {"relative_dotdot_kept", "../a", "../a"},
      {"climbs_out_of_layer", "/m/0/../../etc", "/etc"},
      {"already_clean_rooted", "/m/0/a.b/..c/...", "/m/0/a.b/..c/..."},
      {"already_clean_relative", "a/b", "a/b"},
      {"dotdot_last", "/m/0/..", "/m"},
      {"dot_last", "a/.", "a"},
      {"leading_double_slash", "//a", "/a"},
  };
  for (const CleanCase& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(cleanPath(row.input), row.cleaned);
  }
}

TEST(Paths, ParentAndWithin) {
  EXPECT_EQ(parentPath("a/b"), "a");
  EXPECT_EQ(parentPath("a"), ".");
  EXPECT_EQ(parentPath("/a"), "/");
  // The empty piece adds no slash, and the trailing one is dropped.
  EXPECT_EQ(joinPath({"/m", "", "0", "a/"}), "/m/0/a");
  EXPECT_TRUE(isWithin("/m/0/a", "/m/0"));
  EXPECT_TRUE(isWithin("/m/0", "/m/0"));
  // "/m/00" begins with the text "/m/0" but is a sibling folder, so the match must end at a
  // component boundary.
  EXPECT_FALSE(isWithin("/m/00", "/m/0"));
  EXPECT_FALSE(isWithin("/m/1/a", "/m/0"));
}

}  // namespace
}  // namespace hollin::store
