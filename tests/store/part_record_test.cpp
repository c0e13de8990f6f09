/*
 * Checks the text record of part sizes in both directions: encodePartRecord turns a list of sizes
 * into runs such as 3x5242880, and PartRecordView turns a record and the object's size back into
 * numbered spans. A record that contradicts the size or the part limit must yield no parts at all.
 * PartChecksumCursor is tested apart, on its own comma-separated list.
 */
#include "store/part_record.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hollin::store {
namespace {

std::vector<PartSpan> parts(const PartRecordView& view) {
  std::vector<PartSpan> out;
  for (const PartSpan& part : view) {
    out.push_back(part);
  }
  return out;
}

TEST(PartRecord, EncodesRunsOfEqualSizes) {
  struct Row {
    const char* name;
    std::vector<int64_t> sizes;
    const char* record;
  };
  // Only neighbours are joined: 5, 3, 5 stays three runs, because the order of the sizes fixes
  // each part's offset.
  for (const Row& row : {
           Row{"none", {}, ""},
           Row{"single", {7}, "1x7"},
           Row{"usual", {5242880, 5242880, 5242880, 1024}, "3x5242880,1x1024"},
           Row{"equal_sizes_apart", {5, 3, 5}, "1x5,1x3,1x5"},
           Row{"empty_last", {4, 4, 0}, "2x4,1x0"},
       }) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(encodePartRecord(row.sizes), row.record);
  }
}

TEST(PartRecord, ReadsBackWhatItWrote) {
  const std::vector<int64_t> sizes = {10, 10, 10, 3, 7, 7};
  const std::string record = encodePartRecord(sizes);
  PartRecordView view(record, 47);
  EXPECT_FALSE(view.damaged());
  ASSERT_EQ(view.partCount(), 6);
  // Each offset is the sum of the sizes before it: three parts of 10 put part 4 at 30, its 3 bytes
  // put part 5 at 33, and part 6 ends at 47, the object size.
  const std::vector<PartSpan> expected = {{1, 0, 10}, {2, 10, 10}, {3, 20, 10},
                                          {4, 30, 3}, {5, 33, 7},  {6, 40, 7}};
  EXPECT_EQ(parts(view), expected);
  for (const PartSpan& part : expected) {
    EXPECT_EQ(view.part(part.number), part);
  }
  // Numbers start at 1, so 0 and 7 lie just outside the six parts.
  EXPECT_EQ(view.part(0).number, 0);
  EXPECT_EQ(view.part(7).number, 0);
}

TEST(PartRecord, ZeroSizedPartsAndLooseSeparators) {
  PartRecordView empties("2x0", 0);
  EXPECT_EQ(parts(empties), (std::vector<PartSpan>{{1, 0, 0}, {2, 0, 0}}));
  PartRecordView loose(" 2 x 5 ; 1-3 ", 13);
  EXPECT_EQ(loose.partCount(), 3);
  EXPECT_EQ(loose.part(3), (PartSpan{3, 10, 3}));
}

TEST(PartRecord, DamagedRecordsHaveNoParts) {
  struct Row {
    const char* name;
    std::string record;
    int64_t objectSize;
  };
  // The runs must add up to the object size: 2x5 covers 10 bytes, so 11 and 9 both fail. A
  // matching sum is not enough: 10000x1,1x0 adds up to 10000 but has 10001 parts.
  for (const Row& row : {
           Row{"lone_number", "2x5,1", 13},
           Row{"sizes_short_of_file", "2x5", 11},
           Row{"sizes_past_file", "2x5", 9},
           Row{"zero_count", "0x5,2x5", 10},
           Row{"too_many_parts", "10001x1", 10001},
           Row{"too_many_in_runs", "10000x1,1x0", 10000},
           Row{"huge_count", "99999999999x1", 99999999999},
           Row{"huge_size", "1x9223372036854775807", 9223372036854775807},
           Row{"overflowing_product", "9999x1000000000000000000", 1000000000000000000},
           Row{"not_numbers", "abc", 0},
       }) {
    SCOPED_TRACE(row.name);
    PartRecordView view(row.record, row.objectSize);
    EXPECT_TRUE(view.damaged());
    EXPECT_EQ(view.partCount(), 0);
    EXPECT_TRUE(parts(view).empty());
    EXPECT_EQ(view.part(1).number, 0);
  }
}

TEST(PartRecord, AbsentRecordIsNotDamaged) {
  PartRecordView view("", 100);
  EXPECT_FALSE(view.damaged());
  EXPECT_EQ(view.partCount(), 0);
  EXPECT_TRUE(parts(view).empty());
}

TEST(PartRecord, TheLargestRecordIsAccepted) {
  // 9999 + 1 parts reach the limit exactly, and 9999 * 1 + 5 bytes make 10004.
  PartRecordView view("9999x1,1x5", 10004);
  EXPECT_FALSE(view.damaged());
  EXPECT_EQ(view.partCount(), kMaxUploadParts);
  EXPECT_EQ(view.part(10000), (PartSpan{10000, 9999, 5}));
}

TEST(PartRecord, PartChecksumsReadValueByValue) {
  struct Row {
    const char* name;
    const char* list;
    std::vector<std::string> values;  // what four reads give
  };
  for (const Row& row : {
           Row{"three", "AAAAAA==,BBBBBB==,CCCCCC==", {"AAAAAA==", "BBBBBB==", "CCCCCC==", ""}},
           Row{"short list", "AAAAAA==", {"AAAAAA==", "", "", ""}},
           Row{"empty", "", {"", "", "", ""}},
           Row{"empty value inside", "A,,C", {"A", "", "C", ""}},
       }) {
    SCOPED_TRACE(row.name);
    PartChecksumCursor cursor(row.list);
    std::vector<std::string> got;
    // The fourth read goes past the longest list; the end gives "" just as an empty value does.
    for (int i = 0; i < 4; ++i) {
      got.emplace_back(cursor.next());
    }
    EXPECT_EQ(got, row.values);
  }
}

}  // namespace
}  // namespace hollin::store
