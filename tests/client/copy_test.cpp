/*
 * Checks the building blocks of a copy between buckets: where each key lands, how large the parts
 * are, how progress is drawn, and how worker threads get items and report back. The tests share no
 * state and need no server. Display results are compared with what formatProgressLine returns, so
 * those tests pin the order of lines and the bar lengths more than the bytes of a line. The queue
 * test is the one that runs real threads; the update hand-over is driven from a single thread,
 * which makes its order predictable.
 */
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/copy_keys.h"
#include "client/copy_progress.h"
#include "client/copy_queue.h"
#include "client/copy_workers.h"
#include "client/progress.h"

namespace hollin::client {
namespace {

TEST(DetermineCopyKeys, MapsKeysBelowTheDestinationPrefixAsTheyAre) {
  struct Case {
    const char* name;
    const char* dstPrefix;
    const char* srcPrefix;
    bool single;
    const char* key;
    const char* dstPath;  // nullptr: no mapping
    const char* srcPath;
  };
  const Case cases[] = {
      {"folder", "backup", "photos", false, "photos/a.jpg", "/b2/backup/a.jpg", "/b1/photos/a.jpg"},
      {"trailing_slashes", "backup/", "photos/", false, "photos/2024/a.jpg",
       "/b2/backup/2024/a.jpg", "/b1/photos/2024/a.jpg"},
      {"whole_bucket", "", "", false, "x/y", "/b2/x/y", "/b1/x/y"},
      {"into_a_prefix", "copy", "", false, "x", "/b2/copy/x", "/b1/x"},
      {"single_object_lands_in_the_parent", "backup/x.jpg", "photos/a.jpg", true, "photos/a.jpg",
       "/b2/backup/a.jpg", "/b1/photos/a.jpg"},
      {"single_object_at_the_top", "x.jpg", "a.jpg", true, "a.jpg", "/b2/a.jpg", "/b1/a.jpg"},
      // Never cleaned as a path: the dot pieces stay, and the key is refused later.
      {"dot_pieces_kept", "backup", "", false, "../../evil/x", "/b2/backup/../../evil/x",
       "/b1/../../evil/x"},
      {"outside_the_prefix", "backup", "photos", false, "other/a.jpg", nullptr, nullptr},
      // Folder keys keep their "/"; the source prefix's own folder is the destination prefix.
      {"folder_key", "backup", "photos", false, "photos/d/", "/b2/backup/d/", "/b1/photos/d/"},
      {"the_prefix_itself", "backup", "photos/", false, "photos/", "/b2/backup/", "/b1/photos/"},
      {"the_prefix_itself_into_the_bucket", "", "photos", false, "photos/", "/b2/", "/b1/photos/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The destination is the bucket, the destination prefix and what is left of the key after the
    // source prefix: "photos/a.jpg" less "photos" leaves "a.jpg", giving "/b2/backup/a.jpg". With
    // `single` set, the last piece of the destination prefix is dropped and the object keeps its
    // own name, so "backup/x.jpg" also gives "/b2/backup/a.jpg".
    auto paths = determineCopyKeys("/b2", c.dstPrefix, "/b1", c.srcPrefix, c.single, c.key);
    if (c.dstPath == nullptr) {
      EXPECT_FALSE(paths.has_value());
      continue;
    }
    ASSERT_TRUE(paths.has_value());
    EXPECT_EQ(paths->dstPath, c.dstPath);
    EXPECT_EQ(paths->srcPath, c.srcPath);
  }
}

// A key is refused when a piece between slashes is empty, "." or "..". Dots within a longer name
// are fine, as in "..c", "d.." or "...", and "a/" fails because its last piece is empty.
TEST(DetermineCopyKeys, KeysARequestPathCannotCarry) {
  for (const char* key : {"a", "a/b", "a.b/..c/d..", ".hidden", "x/...", "ü/ñ"}) {
    EXPECT_TRUE(isRepresentableKey(key)) << key;
  }
  for (const char* key :
       {"", "/a", "a/", "a//b", "./a", "a/./b", "a/..", "backup/../../evil/x", ".."}) {
    EXPECT_FALSE(isRepresentableKey(key)) << key;
  }
  // A non-empty prefix loses its leading slash and ends in exactly one. The empty prefix must stay
  // empty, since "/" would match only keys that begin with a slash.
  EXPECT_EQ(listingPrefix("/photos"), "photos/");
  EXPECT_EQ(listingPrefix("photos/"), "photos/");
  EXPECT_EQ(listingPrefix(""), "");
}

TEST(CopyPartSize, EveryObjectFitsTenThousandParts) {
  EXPECT_EQ(copyPartSize(1), kCopyPartSize);
  EXPECT_EQ(copyPartSize(10000 * kCopyPartSize), kCopyPartSize);
  // One byte past 10000 default parts would need a 10001st, so the part size grows by a single
  // byte.
  EXPECT_EQ(copyPartSize(10000 * kCopyPartSize + 1), kCopyPartSize + 1);
  for (int64_t size : {int64_t{5} << 40, (int64_t{5} << 40) + 9999, int64_t{123456789012345}}) {
    const int64_t part = copyPartSize(size);
    // Division rounded up gives the part count. For 5 << 40 bytes, parts of 549755814 bytes fit in
    // 10000, while parts one byte smaller would need 10001.
    EXPECT_LE((size + part - 1) / part, 10000) << size;
    EXPECT_GT((size + part - 2) / (part - 1), 10000) << size;  // and no larger than needed
  }
}

TEST(CopyDisplay, RedrawsEveryLineInPlace) {
  CopyDisplay display(3);
  const std::string blank = formatProgressLine("", 0);
  // "\x1b[3F" moves the cursor to the start of the line three rows up, so the new text overwrites
  // the old. A null update changes the count line only.
  EXPECT_EQ(display.updateCopyProgress(0, 4, nullptr, -1),
            "\x1b[3F" + formatProgressLine("0 / 4", 0) + blank + blank);

  // Bars are 77 cells wide and round down: 1 of 4 gives 19, and half of the 1 MiB gives 38.
  const ClientCopyUpdate first{"/b/dir/file.bin", 1048576, 524288};
  EXPECT_EQ(display.updateCopyProgress(1, 4, &first, 1),
            "\x1b[3F" + formatProgressLine("1 / 4", 19) + blank +
                formatProgressLine("file.bin 512.0K / 1.0M", 38));
  // Line 0 changes with the count; slot 1 keeps what it showed.
  const ClientCopyUpdate second{"/b/x", -1, 7};
  EXPECT_EQ(display.updateCopyProgress(2, 4, &second, 0),
            "\x1b[3F" + formatProgressLine("2 / 4", 38) + formatProgressLine("x 7 bytes", 0) +
                formatProgressLine("file.bin 512.0K / 1.0M", 38));

  // Oversized positions, long multi-byte names and slots beyond the display keep every line
  // at 88 bytes.
  const std::string longName = "/b/" + std::string(40, 'n') + std::string(40, '\xc3');
  const ClientCopyUpdate odd{longName, 10, 1000};
  display.updateCopyProgress(9, 4, &odd, 1);
  display.updateCopyProgress(9, 4, &odd, 7);
  const std::string_view lines = display.drawnLines();
  ASSERT_EQ(lines.size(), 3 * kProgressLineBytes);
  for (size_t i = 0; i < 3; ++i) {
    const std::string_view line = lines.substr(i * kProgressLineBytes, kProgressLineBytes);
    EXPECT_EQ(line.substr(86), "|\n");
  }
  EXPECT_EQ(lines.substr(0, kProgressLineBytes), formatProgressLine("9 / 4", 77));
  // Slot 1 has a full bar, so the reset code follows 5 leading bytes and all 77 cells. Its 4 bytes
  // and the closing "|\n" bring the line to 88.
  EXPECT_EQ(lines.substr(2 * kProgressLineBytes).find("\x1b[0m"), 5u + 77u);
}

// Mole posts to a numbered slot and Whack takes one slot's pending news, or nothing once its
// timeout runs out. A newer update replaces the older one, but the first error is kept.
TEST(Whackamole, LatestUpdateFirstErrorLowestSlot) {
  Whackamole moles(3);
  EXPECT_FALSE(moles.Whack(std::chrono::milliseconds(1)).has_value());
  const ClientCopyUpdate a{"a", 10, 1};
  const ClientCopyUpdate b{"a", 10, 5};
  const ClientCopyUpdate c{"c", 3, 3};
  // Slot 2 is posted first yet taken second: the order follows slot numbers, not arrival.
  moles.Mole(2, &c, nullptr);
  moles.Mole(1, &a, nullptr);
  moles.Mole(1, &b, nullptr);
  const Error first{0, "first"};
  const Error second{0, "second"};
  moles.Mole(1, nullptr, &first);
  moles.Mole(1, nullptr, &second);
  moles.Mole(64, &a, &first);  // beyond the mask: ignored

  auto taken = moles.Whack(std::chrono::milliseconds(100));
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->slot, 1);
  EXPECT_EQ(taken->update.position, 5);
  ASSERT_TRUE(taken->error.has_value());
  EXPECT_EQ(taken->error->message, "first");
  taken = moles.Whack(std::chrono::milliseconds(100));
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->slot, 2);
  EXPECT_FALSE(taken->error.has_value());
  // Taking a slot empties it, and the post to slot 64 left nothing behind.
  EXPECT_FALSE(moles.Whack(std::chrono::milliseconds(1)).has_value());

  // The end of the work travels as an ordinary error, so a receiver has to test for it before
  // reporting a failure.
  const Error end = endMarker();
  moles.Mole(0, nullptr, &end);
  taken = moles.Whack(std::chrono::milliseconds(100));
  ASSERT_TRUE(taken.has_value() && taken->error.has_value());
  EXPECT_TRUE(isEndMarker(*taken->error));
  EXPECT_FALSE(isEndMarker(first));
}

TEST(LocklessArrayQueue, EachItemIsTakenOnce) {
  std::vector<int> items(10000);
  for (int i = 0; i < 10000; ++i) {
    items[static_cast<size_t>(i)] = i;
  }
  LocklessArrayQueue<int> queue(items);
  std::vector<std::vector<int>> taken(4);
  {
    // The jthreads join when this block closes, so `taken` is read only after the workers are
    // done. Each worker appends to its own vector and needs no lock.
    std::vector<std::jthread> workers;
    for (auto& mine : taken) {
      workers.emplace_back([&queue, &mine] {
        while (const int* item = queue.take()) {
          mine.push_back(*item);
        }
      });
    }
  }
  std::set<int> all;
  size_t count = 0;
  for (const auto& mine : taken) {
    all.insert(mine.begin(), mine.end());
    count += mine.size();
  }
  // Both checks are needed: the total exposes an item handed out twice, the set of distinct values
  // one that was lost.
  EXPECT_EQ(count, 10000u);
  EXPECT_EQ(all.size(), 10000u);
  EXPECT_EQ(queue.take(), nullptr);
}

}  // namespace
}  // namespace hollin::client
