/*
 * Tests listMultipartUploads against a temporary bucket folder filled with uploads whose ids count
 * upwards. The small helpers build a query by nesting: each takes a finished query, changes one
 * field and returns the result. Tests of a single page check markers, prefixes and limits against
 * entries written out by hand. walk() feeds the next markers of a page into the following query
 * until a page is not truncated, so a whole listing can be compared across page sizes.
 */
#include "store/multipart_listing.h"

#include <cstdio>
#include <map>

#include <gtest/gtest.h>

#include "store/multipart_files.h"
#include "support/temp_dir.h"

namespace hollin::store {
namespace {

using hollin::testing::TempDir;

// Converts implicitly to UploadListQuery, so a Q can be passed straight to listMultipartUploads()
// or walk(). Fields left alone stay empty, and the limit stays at 1000.
struct Q {
  std::string prefix;
  std::string delimiter;
  std::string keyMarker;
  std::string uploadIdMarker;
  int64_t maxUploads = 1000;
  operator UploadListQuery() const {
    UploadListQuery q;
    q.prefix = prefix;
    q.delimiter = delimiter;
    q.keyMarker = keyMarker;
    q.uploadIdMarker = uploadIdMarker;
    q.maxUploads = maxUploads;
    return q;
  }
};

// Nested calls set several fields, as in with("uploadIdMarker", id, with("keyMarker", "k")). A
// field name other than the three compared here sets uploadIdMarker.
Q with(std::string_view field, std::string value, Q q = {}) {
  if (field == "prefix") {
    q.prefix = value;
  } else if (field == "delimiter") {
    q.delimiter = value;
  } else if (field == "keyMarker") {
    q.keyMarker = value;
  } else {
    q.uploadIdMarker = value;
  }
  return q;
}

Q limited(int64_t max, Q q = {}) {
  q.maxUploads = max;
  return q;
}

// Padding to 64 hex digits makes text order equal number order. The last four characters are
// enough to tell the ids of a test apart: idFor(5) ends in "0005". The 65th byte of the buffer
// holds the terminating null.
std::string idFor(int n) {
  char id[65];
  std::snprintf(id, sizeof id, "%064x", n);
  return id;
}

class MultipartListing : public ::testing::Test {
 protected:
  // The n-th call in a test gets idFor(n), because the fixture is built anew for each test. Later
  // checks rely on this for both the expected ids and their order.
  std::string create(const std::string& key) {
    const std::string id = idFor(++next_);
    EXPECT_TRUE(createMultipartPath(bucket.path(), id, UploadRecord{"b", key, {}}));
    return id;
  }

  // Every entry of every page as "key id" or "prefix/", in page order.
  std::vector<std::string> walk(UploadListQuery query, int* pages = nullptr) {
    std::vector<std::string> seen;
    // The cap ends the loop if the markers ever stop moving forward. The longest walk in these
    // tests needs 14 pages.
    for (int page = 1; page <= 100; ++page) {
      auto listing = listMultipartUploads(bucket.path(), query);
      EXPECT_TRUE(listing);
      if (!listing) {
        break;
      }
      // Uploads and rolled-up prefixes count against the same limit.
      EXPECT_LE(static_cast<int64_t>(listing->uploads.size() + listing->commonPrefixes.size()),
                query.maxUploads);
      for (const MultiUpload& upload : listing->uploads) {
        seen.push_back(upload.key + " " + upload.uploadId.substr(60));
      }
      for (const std::string& prefix : listing->commonPrefixes) {
        seen.push_back(prefix);
      }
      if (pages != nullptr) {
        *pages = page;
      }
      if (!listing->truncated) {
        break;
      }
      // Both markers are carried over because a page may end between two uploads of one key. The
      // key marker alone would skip the remaining uploads of that key.
      query.keyMarker = listing->nextKeyMarker;
      query.uploadIdMarker = listing->nextUploadIdMarker;
    }
    // Uploads and prefixes arrive in separate lists, so the result is sorted to compare with a
    // sorted expectation. Duplicates are kept, so an entry listed on two pages still fails the
    // comparison.
    std::sort(seen.begin(), seen.end());
    return seen;
  }

  TempDir bucket;
  int next_ = 0;
};

TEST_F(MultipartListing, NoFolderListsNothing) {
  auto listing = listMultipartUploads(bucket.path(), UploadListQuery());
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->uploads.empty());
  EXPECT_FALSE(listing->truncated);
}

TEST_F(MultipartListing, DelimiterRollsKeysUpIntoPrefixes) {
  create("a/x");
  create("a/y");
  const std::string b = create("b");
  auto listing = listMultipartUploads(bucket.path(), with("delimiter", "/"));
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->uploads.size(), 1u);
  EXPECT_EQ(listing->uploads[0].key, "b");
  EXPECT_EQ(listing->uploads[0].uploadId, b);
  EXPECT_GT(listing->uploads[0].initiated.time_since_epoch().count(), 0);
  EXPECT_EQ(listing->commonPrefixes, std::vector<std::string>{"a/"});
  EXPECT_FALSE(listing->truncated);
}

TEST_F(MultipartListing, UploadsOfOneKeyPageByUploadId) {
  const std::string first = create("same");
  const std::string second = create("same");
  auto page = listMultipartUploads(bucket.path(), limited(1));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->uploads.size(), 1u);
  EXPECT_EQ(page->uploads[0].uploadId, first);
  EXPECT_TRUE(page->truncated);
  EXPECT_EQ(page->nextKeyMarker, "same");
  EXPECT_EQ(page->nextUploadIdMarker, first);

  // Resuming with both markers stays within the key "same" and continues after the first id.
  auto rest = listMultipartUploads(
      bucket.path(), limited(1, with("uploadIdMarker", first, with("keyMarker", "same"))));
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->uploads.size(), 1u);
  EXPECT_EQ(rest->uploads[0].uploadId, second);
  EXPECT_FALSE(rest->truncated);
  EXPECT_TRUE(rest->nextKeyMarker.empty());
}

TEST_F(MultipartListing, MarkersFilterAsS3Defines) {
  create("a");
  const std::string k1 = create("k");
  const std::string k2 = create("k");
  create("z");
  create("p/1");
  struct Row {
    const char* name;
    Q query;
    std::vector<std::string> expected;
  };
  // In creation order the ids are a=1, k=2, k=3, z=4 and p/1=5. Listing goes by key, so p/1 comes
  // before z although it was created later.
  const std::string t1 = k1.substr(60), t2 = k2.substr(60);
  for (const Row& row : {
           Row{"key_marker_alone_skips_that_key",
               with("keyMarker", "k"),
               {"p/1 " + idFor(5).substr(60), "z " + idFor(4).substr(60)}},
           Row{"id_marker_within_key",
               with("uploadIdMarker", k1, with("keyMarker", "k")),
               {"k " + t2, "p/1 " + idFor(5).substr(60), "z " + idFor(4).substr(60)}},
           Row{"id_marker_without_key_marker_ignored",
               limited(2, with("uploadIdMarker", k2)),
               {"a " + idFor(1).substr(60), "k " + t1}},
           Row{"prefix_marker_not_listed_again",
               with("keyMarker", "p/", with("delimiter", "/")),
               {"z " + idFor(4).substr(60)}},
           Row{"prefix_filter", with("prefix", "p/"), {"p/1 " + idFor(5).substr(60)}},
           Row{"zero_max", limited(0), {}},
       }) {
    SCOPED_TRACE(row.name);
    auto listing = listMultipartUploads(bucket.path(), row.query);
    ASSERT_TRUE(listing);
    std::vector<std::string> got;
    for (const MultiUpload& upload : listing->uploads) {
      got.push_back(upload.key + " " + upload.uploadId.substr(60));
    }
    for (const std::string& prefix : listing->commonPrefixes) {
      // No row expects a prefix, so one that is listed makes its row fail. With marker "p/" and
      // the delimiter, p/1 rolls up into the marker itself and only z remains.
      got.push_back(prefix);
    }
    EXPECT_EQ(got, row.expected);
  }
}

TEST_F(MultipartListing, PagesVisitEveryEntryExactlyOnce) {
  std::vector<std::string> expectedFlat;
  std::set<std::string> prefixes;
  for (const char* key :
       {"a", "a/1", "a/2", "a/b/3", "b", "b", "b/", "c/1", "c/2", "d", "d", "d", "e/x/y", "f"}) {
    const std::string id = create(key);
    expectedFlat.push_back(std::string(key) + " " + id.substr(60));
    const std::string k = key;
    if (k.find('/') != std::string::npos) {
      // Only the part up to the first slash counts: "a/b/3" gives "a/" and "e/x/y" gives "e/". The
      // set folds repeats, leaving a/, b/, c/ and e/.
      prefixes.insert(k.substr(0, k.find('/') + 1));
    }
  }
  std::sort(expectedFlat.begin(), expectedFlat.end());
  std::vector<std::string> expectedRolled;
  for (const std::string& entry : expectedFlat) {
    if (entry.substr(0, entry.find(' ')).find('/') == std::string::npos) {
      expectedRolled.push_back(entry);
    }
  }
  expectedRolled.insert(expectedRolled.end(), prefixes.begin(), prefixes.end());
  std::sort(expectedRolled.begin(), expectedRolled.end());

  for (int64_t max : {1, 2, 3, 5, 1000}) {
    SCOPED_TRACE(max);
    int pages = 0;
    EXPECT_EQ(walk(limited(max), &pages), expectedFlat);
    // Division rounded up: 14 entries at 3 per page make (14 + 2) / 3 = 5 pages. At 2 per page the
    // seventh page is exactly full and must still not be marked truncated.
    EXPECT_EQ(pages, (static_cast<int64_t>(expectedFlat.size()) + max - 1) / max);
    EXPECT_EQ(walk(limited(max, with("delimiter", "/"))), expectedRolled);
  }
}

}  // namespace
}  // namespace hollin::store
