/*
 * Exercises the files behind multipart uploads against a bucket in a temporary directory: an
 * upload is a folder tmp_multi/<id> holding the record "info" and parts named by their number.
 * Tests create an upload, stage and place parts, then read the result back through the store's
 * functions and directly from disk. Errors are compared by errno code, which separates an unknown
 * upload (ENOENT) from a bad argument (EINVAL). Two tests add a second thread, to run cleanup
 * against creation and to make one lock holder wait for another.
 */
#include "store/multipart_files.h"

#include <atomic>
#include <chrono>
#include <errno.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "store/metadata_xattr.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace hollin::store {
namespace {

using hollin::testing::readText;
using hollin::testing::TempDir;
using hollin::testing::writeText;

// Both ids fit the accepted form, 64 lowercase hex digits; what the tests need beyond that is that
// they differ.
const std::string kId(64, 'a');
const std::string kOtherId = std::string(63, 'b') + "0";

std::set<std::string> entriesOf(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename());
  }
  return names;
}

class MultipartFiles : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test works with an
  // empty bucket path.
  void SetUp() override { ASSERT_FALSE(bucket.path().empty()); }

  // ASSERT_TRUE returns from this helper alone: the calling test records the failure and carries
  // on.
  void create(const std::string& id, const std::string& key = "dir/key") {
    UploadRecord record{"bucket", key, util::Json{{"content-type", "text/plain"}}};
    ASSERT_TRUE(createMultipartPath(bucket.path(), id, record));
  }

  // Stages a part the way an upload writes it and places it.
  Status putPart(const std::string& id, int64_t number, const std::string& body,
                 const std::string& etag) {
    const std::string staged = bucket / ("staging/part-" + std::to_string(number));
    writeText(staged, body);
    // The metadata goes onto the staged file before placement, so the part already carries its
    // etag and checksum when it appears in the upload's folder.
    if (auto meta = writeJsonMeta(staged, util::Json{{"etag", etag}, {"ChecksumCRC32", "AAAA"}});
        !meta) {
      return meta;
    }
    // The status is returned rather than asserted, so tests of refused parts can look at the error
    // code.
    return placeUploadPart(bucket.path(), id, number, staged);
  }

  std::string folder(const std::string& id) { return bucket / ("tmp_multi/" + id); }

  TempDir bucket;
};

TEST_F(MultipartFiles, OnlyIssuedUploadIdsNameAnUpload) {
  create(kId);
  struct Row {
    const char* name;
    std::string id;
  };
  // The slash, dot_dot, upper_case, not_hex and underscore rows are all 64 characters long (31 + 1
  // + 32, or 3 + 61), so a length check alone would let them through.
  for (const Row& row : {
           Row{"slash", std::string(31, 'a') + "/" + std::string(32, 'a')},
           Row{"dot_dot", "../" + std::string(61, 'a')},
           Row{"only_dots", ".."},
           Row{"short", std::string(63, 'a')},
           Row{"long", std::string(65, 'a')},
           Row{"upper_case", std::string(63, 'a') + "A"},
           Row{"not_hex", std::string(63, 'a') + "g"},
           Row{"underscore", std::string(63, 'a') + "_"},
           Row{"empty", ""},
       }) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(validateUploadId(row.id));
    auto path = getMultipartPath(bucket.path(), row.id, 1);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().code, ENOENT);
    EXPECT_EQ(queryUploadExists(bucket.path(), row.id).error().code, ENOENT);
    EXPECT_EQ(readUploadRecord(bucket.path(), row.id).error().code, ENOENT);
    EXPECT_EQ(listUploadParts(bucket.path(), row.id, 0, 10).error().code, ENOENT);
    EXPECT_EQ(abortMultipartUpload(bucket.path(), row.id).error().code, ENOENT);
    // Creation reports a malformed id as a bad argument, while the lookups above treat it as an
    // upload that does not exist.
    EXPECT_EQ(createMultipartPath(bucket.path(), row.id, {}).error().code, EINVAL);
  }
  EXPECT_TRUE(validateUploadId(kId));
  // The upload made at the start is still there, so none of the aborts with malformed ids touched
  // it.
  EXPECT_TRUE(queryUploadExists(bucket.path(), kId));
}

TEST_F(MultipartFiles, PathsOfRecordAndParts) {
  struct Row {
    int64_t number;
    const char* name;  // nullptr: refused with EINVAL
  };
  // Number -1 selects the record; parts run from 1 to 10000. The refused rows sit directly beside
  // these ranges: 0, -2 and 10001.
  for (const Row& row : {Row{-1, "info"}, Row{1, "1"}, Row{10, "10"}, Row{10000, "10000"},
                         Row{0, nullptr}, Row{-2, nullptr}, Row{10001, nullptr}}) {
    SCOPED_TRACE(row.number);
    auto path = getMultipartPath("/m", kId, row.number);
    if (row.name != nullptr) {
      EXPECT_EQ(path.value_or(""), "/m/tmp_multi/" + kId + "/" + row.name);
    } else {
      EXPECT_EQ(path.error().code, EINVAL);
    }
  }
}

TEST_F(MultipartFiles, CreatesACompactRecordAndReadsItBack) {
  // umask belongs to the whole process, so it is fixed for the creation and put back right after.
  // With 022 masked out, 0777 becomes the 0755 expected below, whatever mask the test was started
  // with.
  const mode_t mask = ::umask(022);
  create(kId, "a<b>&c");
  ::umask(mask);
  EXPECT_EQ(readText(folder(kId) + "/info"),
            "{\"bucket\":\"bucket\",\"meta\":{\"content-type\":\"text/plain\"},"
            "\"object\":\"a\\u003cb\\u003e\\u0026c\"}");
  // The record stands alone in the folder, so writing it left no temporary file behind.
  EXPECT_EQ(entriesOf(folder(kId)), std::set<std::string>{"info"});
  struct stat st {};
  ASSERT_EQ(::stat(folder(kId).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto record = readUploadRecord(bucket.path(), kId);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->bucket, "bucket");
  EXPECT_EQ(record->object, "a<b>&c");
  EXPECT_EQ(record->meta, (util::Json{{"content-type", "text/plain"}}));
  // The record's text above contains no time, so the start time has to come from somewhere other
  // than the JSON.
  EXPECT_GT(record->initiated.time_since_epoch().count(), 0);

  EXPECT_EQ(createMultipartPath(bucket.path(), kId, {}).error().code, EEXIST);
  EXPECT_EQ(readUploadRecord(bucket.path(), kOtherId).error().code, ENOENT);
}

TEST_F(MultipartFiles, DamagedRecordIsReportedAsSuch) {
  // This is valid JSON without "object" and "meta". EBADMSG keeps such a record apart from a
  // missing one, which gives ENOENT. No upload is created first, so the test relies on writeText
  // to make the folder.
  writeText(folder(kId) + "/info", "{\"bucket\":\"b\"}");
  EXPECT_EQ(readUploadRecord(bucket.path(), kId).error().code, EBADMSG);
}

TEST_F(MultipartFiles, CleanupRemovesOnlyEmptyUploadFoldersLeftAMinuteAgo) {
  constexpr const char* kFreshId =
      "3333333333333333333333333333333333333333333333333333333333333333";
  create(kId);
  std::filesystem::create_directories(folder(kOtherId));
  std::filesystem::create_directories(folder(kFreshId));
  // Two minutes is past the one-minute limit. Adding an entry to the folder after this would renew
  // its modification time and make it look fresh again.
  std::filesystem::last_write_time(
      folder(kOtherId), std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2));
  removeEmptyUploadFolders(bucket.path());
  EXPECT_TRUE(std::filesystem::exists(folder(kId) + "/info"));
  EXPECT_FALSE(std::filesystem::exists(folder(kOtherId)));
  EXPECT_TRUE(std::filesystem::exists(folder(kFreshId)));  // may be a create's, not yet recorded
  removeEmptyUploadFolders(bucket / "missing");            // nothing to do, no failure
}

TEST_F(MultipartFiles, CreateSurvivesARacingCleanup) {
  constexpr int kUploads = 150;
  std::atomic<bool> done{false};
  std::thread cleaner([&] {
    while (!done) {
      removeEmptyUploadFolders(bucket.path());
    }
  });
  int failures = 0;
  for (int i = 0; i < kUploads; ++i) {
    // 64 digits and the terminating NUL; i = 0 gives 63 zeros followed by 1.
    char id[65];
    std::snprintf(id, sizeof id, "%064x", i + 1);
    if (!createMultipartPath(bucket.path(), id, UploadRecord{"b", "k", {}})) {
      ++failures;
    }
  }
  // Has to come before join, because the cleaner loops until it sees the flag.
  done = true;
  cleaner.join();
  EXPECT_EQ(failures, 0);
  auto ids = listUploadIds(bucket.path());
  ASSERT_TRUE(ids);
  // Counting the folders as well catches an upload whose creation succeeded but whose folder was
  // then removed.
  EXPECT_EQ(ids->size(), static_cast<size_t>(kUploads));
}

TEST_F(MultipartFiles, ListsPartsInNumberOrderAcrossGaps) {
  create(kId);
  // Placed out of order on purpose. The body sizes follow from number % 97, so part 10000 has 9
  // bytes (10000 - 103 * 97).
  for (int64_t number : {7, 1, 10000, 3}) {
    ASSERT_TRUE(
        putPart(kId, number, std::string(number % 97, 'x'), "etag" + std::to_string(number)));
  }
  // Names that are no part: leftovers of a completion and non-canonical numbers.
  for (const char* stray : {"all-0123", "01", "10001", "0", ".info.tmp-1"}) {
    writeText(folder(kId) + "/" + stray, "stray");
  }
  auto all = listUploadParts(bucket.path(), kId, 0, 1000);
  ASSERT_TRUE(all);
  std::vector<int64_t> numbers;
  for (const UploadPart& part : all->parts) {
    numbers.push_back(part.number);
    EXPECT_EQ(part.size, part.number % 97);
    EXPECT_EQ(part.etag, "etag" + std::to_string(part.number));
    EXPECT_EQ(part.checksums, (std::map<std::string, std::string>{{"ChecksumCRC32", "AAAA"}}));
  }
  // Order is numeric: sorted as text, "10000" would come before "3".
  EXPECT_EQ(numbers, (std::vector<int64_t>{1, 3, 7, 10000}));
  EXPECT_FALSE(all->truncated);

  struct Page {
    int64_t marker;
    int64_t max;
    std::vector<int64_t> numbers;
    bool truncated;
    int64_t next;
  };
  // The marker is exclusive: marker 1 with max 1 yields part 3, and since 7 and 10000 remain, the
  // page is truncated and continues from 3. A final page has next marker 0. With max 0 nothing is
  // listed, yet truncated stays true.
  for (const Page& page :
       {Page{0, 2, {1, 3}, true, 3}, Page{3, 2, {7, 10000}, false, 0}, Page{1, 1, {3}, true, 3},
        Page{10000, 5, {}, false, 0}, Page{0, 0, {}, true, 0}}) {
    SCOPED_TRACE(page.marker);
    auto listed = listUploadParts(bucket.path(), kId, page.marker, page.max);
    ASSERT_TRUE(listed);
    std::vector<int64_t> got;
    for (const UploadPart& part : listed->parts) {
      got.push_back(part.number);
    }
    EXPECT_EQ(got, page.numbers);
    EXPECT_EQ(listed->truncated, page.truncated);
    EXPECT_EQ(listed->nextMarker, page.next);
  }
}

TEST_F(MultipartFiles, UploadWithoutPartsListsNone) {
  create(kId);
  // An existing upload with no parts is an empty success, unlike an unknown upload, which is
  // ENOENT.
  auto listed = listUploadParts(bucket.path(), kId, 0, 1000);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->parts.empty());
  EXPECT_FALSE(listed->truncated);
}

TEST_F(MultipartFiles, APartSentAgainReplacesTheEarlierOne) {
  create(kId);
  ASSERT_TRUE(putPart(kId, 2, "first", "e1"));
  ASSERT_TRUE(putPart(kId, 2, "second!", "e2"));
  EXPECT_EQ(readText(folder(kId) + "/2"), "second!");
  // The etag must change along with the bytes, so no metadata of the first part survives.
  EXPECT_EQ(listUploadParts(bucket.path(), kId, 0, 10)->parts.at(0).etag, "e2");
}

TEST_F(MultipartFiles, PartsForUnknownUploadsAreRefused) {
  create(kId);
  EXPECT_EQ(putPart(kOtherId, 1, "x", "e").error().code, ENOENT);
  EXPECT_EQ(putPart(kId, 0, "x", "e").error().code, EINVAL);
  EXPECT_EQ(putPart(kId, 10001, "x", "e").error().code, EINVAL);
  // A refused part must not bring the upload's folder into being.
  EXPECT_FALSE(std::filesystem::exists(folder(kOtherId)));
}

TEST_F(MultipartFiles, AbortRemovesEverythingOfTheUpload) {
  create(kId);
  create(kOtherId);
  for (int64_t number : {1, 2, 5, 9}) {  // parts after a gap too
    ASSERT_TRUE(putPart(kId, number, "data", "e"));
  }
  writeText(folder(kId) + "/all-5f3a", "half an assembly");
  std::filesystem::create_directory(folder(kId) + "/empty-leftover");
  // The link points at the other upload's record, so an abort that followed it would destroy a
  // file the check below expects to find.
  std::filesystem::create_symlink(bucket / "tmp_multi/" + kOtherId + "/info",
                                  folder(kId) + "/link");

  ASSERT_TRUE(abortMultipartUpload(bucket.path(), kId));
  EXPECT_FALSE(std::filesystem::exists(folder(kId)));
  EXPECT_TRUE(std::filesystem::exists(folder(kOtherId) + "/info"));  // a link is not followed
  EXPECT_EQ(abortMultipartUpload(bucket.path(), kId).error().code, ENOENT);
  EXPECT_EQ(listUploadParts(bucket.path(), kId, 0, 10).error().code, ENOENT);
  EXPECT_EQ(putPart(kId, 3, "late", "e").error().code, ENOENT);
}

TEST_F(MultipartFiles, LocksExcludeEachOther) {
  create(kId);
  // All locks here are taken in one process, so they must exclude each other between separate
  // acquires, not just between processes.
  auto held = UploadLock::acquire(bucket.path(), kId, LockMode::exclusive);
  ASSERT_TRUE(held);
  struct Row {
    const char* name;
    LockMode mode;
  };
  for (const Row& row : {Row{"exclusive", LockMode::exclusive}, Row{"shared", LockMode::shared}}) {
    SCOPED_TRACE(row.name);
    auto second = UploadLock::acquire(bucket.path(), kId, row.mode, LockWait::noWait);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, EWOULDBLOCK);
  }
  // Abort takes the upload's lock itself, so a holder keeps it out too.
  EXPECT_EQ(abortMultipartUpload(bucket.path(), kId, LockWait::noWait).error().code, EWOULDBLOCK);

  held = std::unexpected(Error{});  // releases
  auto reader = UploadLock::acquire(bucket.path(), kId, LockMode::shared);
  ASSERT_TRUE(reader);
  EXPECT_TRUE(UploadLock::acquire(bucket.path(), kId, LockMode::shared, LockWait::noWait));
}

TEST_F(MultipartFiles, AWaiterSeesTheUploadFinishedByTheHolder) {
  create(kId);
  auto holder = UploadLock::acquire(bucket.path(), kId, LockMode::exclusive);
  ASSERT_TRUE(holder);
  std::atomic<bool> started{false};
  Result<UploadLock> waiter = std::unexpected(Error{});
  std::thread thread([&] {
    started = true;
    waiter = UploadLock::acquire(bucket.path(), kId, LockMode::exclusive);
  });
  while (!started) {
    std::this_thread::yield();
  }
  // Gives the thread time to block on the lock. Should it arrive later, it finds the upload gone
  // and the expected ENOENT is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Removal happens while the lock is still held; the release that follows lets the waiter in,
  // which must then notice that the upload has disappeared.
  ASSERT_TRUE(removeUpload(*holder));
  holder = std::unexpected(Error{});
  // Joining first makes it valid to read waiter, which the other thread assigns.
  thread.join();
  ASSERT_FALSE(waiter);
  EXPECT_EQ(waiter.error().code, ENOENT);
}

}  // namespace
}  // namespace hollin::store
