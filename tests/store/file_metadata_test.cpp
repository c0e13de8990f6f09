/*
 * Reads stored files' metadata back from real temporary files and compares it with what was put
 * there. Each test writes a body with writeText, attaches a JSON record through writeJsonMeta or
 * setXattr where the case needs one, and then asks one of the three readers. They treat a missing
 * file differently: getFileMetadata and getFileCreationDate fail, while readRecordedEtag gives an
 * empty string. The tests share nothing, since each makes its own TempDir.
 */
#include "store/file_metadata.h"

#include <fcntl.h>
#include <filesystem>

#include <gtest/gtest.h>

#include "store/fs_ops.h"
#include "store/metadata_xattr.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace hollin::store {
namespace {

using hollin::testing::TempDir;
using hollin::testing::writeText;

TEST(FileMetadata, FileTakesStringMembersOfTheRecord) {
  TempDir dir;
  const std::string path = dir / "0/k";
  writeText(path, "hello");
  // The count member is a number, so the props expected below hold only the other three members.
  EXPECT_TRUE(writeJsonMeta(path, util::Json{{"etag", "5d41402abc4b2a76b9719d911017c592"},
                                             {"content-type", "text/plain"},
                                             {"hollin-multi", "5,5"},
                                             {"count", 3}}));
  // With -1 for the descriptor, the path alone has to lead to the file.
  auto meta = getFileMetadata(-1, nullptr, path, "k");
  EXPECT_TRUE(meta);
  if (meta) {
    EXPECT_EQ(meta->object, "k");
    EXPECT_EQ(meta->resolved, path);
    EXPECT_EQ(meta->fileSize, 5);
    EXPECT_FALSE(meta->isFolder);
    EXPECT_EQ(meta->etag, "5d41402abc4b2a76b9719d911017c592");
    const std::map<std::string, std::string> props = {{"etag", "5d41402abc4b2a76b9719d911017c592"},
                                                      {"content-type", "text/plain"},
                                                      {"hollin-multi", "5,5"}};
    EXPECT_EQ(meta->props, props);
  }
}

TEST(FileMetadata, MissingRecordIsNoError) {
  TempDir dir;
  writeText(dir / "k", "x");
  auto fd = openFile(dir / "k", O_RDONLY);
  EXPECT_TRUE(fd);
  // This read goes through an open descriptor, unlike the calls that pass -1.
  auto meta = getFileMetadata(fd ? fd->get() : -1, nullptr, dir / "k", "k");
  EXPECT_TRUE(meta);
  if (meta) {
    EXPECT_EQ(meta->etag, "");
    // The etag key is there even without a record, so a lookup finds an empty value and not a
    // missing key.
    EXPECT_EQ(meta->props, (std::map<std::string, std::string>{{"etag", ""}}));
  }
  EXPECT_FALSE(getFileMetadata(-1, nullptr, dir / "none", "none"));
}

// A folder object reads as an empty object, with an empty body's ETag as listings show it.
TEST(FileMetadata, FolderEtagIsTheEmptyBodys) {
  TempDir dir;
  std::filesystem::create_directories(dir / "0/x");
  std::filesystem::create_directories(dir / "0/y");
  // A record on a folder is never read.
  EXPECT_TRUE(writeJsonMeta(dir / "0/x", util::Json{{"etag", "ignored"}}));
  // Folder x is read twice and y once, because the ETag may depend neither on the read nor on the
  // folder.
  auto x1 = getFileMetadata(-1, nullptr, dir / "0/x", "x/");
  auto x2 = getFileMetadata(-1, nullptr, dir / "0/x", "x/");
  auto y = getFileMetadata(-1, nullptr, dir / "0/y", "y/");
  EXPECT_TRUE(x1 && x2 && y);
  if (x1 && x2 && y) {
    // The trailing slash of the key "x/" is gone from the object name.
    EXPECT_EQ(x1->object, "x");
    EXPECT_TRUE(x1->isFolder);
    EXPECT_EQ(x1->fileSize, 0);
    EXPECT_EQ(x1->etag, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(x2->etag, x1->etag);
    EXPECT_EQ(y->etag, x1->etag);
    EXPECT_EQ(x1->props.at("content-type"), "application/x-directory");
    EXPECT_EQ(x1->props.at("etag"), x1->etag);
  }
}

// Listings read only the ETag of each record: plain records, records the quick reader
// hands to the JSON parser, records past its buffer and files without one.
TEST(FileMetadata, RecordedEtagOfEveryKindOfRecord) {
  TempDir dir;
  struct Row {
    const char* name;
    std::string record;  // "" for none
    std::string etag;
  };
  const Row rows[] = {
      {"plain", R"({"content-type":"text/plain","etag":"abc"})", "abc"},
      {"escaped_members", R"({"etag":"e\u0041","meta-note":"tab\there"})", "eA"},
      {"multipart", R"({"etag":"0123-2","hollin-multi":"2x5"})", "0123-2"},
      {"larger_than_the_buffer", R"({"etag":"big","meta-pad":")" + std::string(3000, 'p') + R"("})",
       "big"},
      {"no_etag", R"({"content-type":"a/b"})", ""},
      {"not_json", "{etag", ""},
      {"no_record", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir / row.name;
    writeText(path, "x");
    if (!row.record.empty()) {
      // Writing the raw text lets the escapes and the broken JSON reach the reader unchanged.
      EXPECT_TRUE(setXattr(path, kMetaAttribute, row.record));
    }
    EXPECT_EQ(readRecordedEtag(path), row.etag);
  }
  EXPECT_EQ(readRecordedEtag(dir / "missing"), "");
}

TEST(FileMetadata, CreationDateIsTheChangeTime) {
  TempDir dir;
  writeText(dir / "f", "x");
  auto created = getFileCreationDate(dir / "f");
  struct stat st {};
  ::stat((dir / "f").c_str(), &st);
  EXPECT_TRUE(created);
  if (created) {
    // The count is in nanoseconds: 2 s and 5 ns give 2000000005. The cast makes the multiplication
    // 64 bits wide.
    EXPECT_EQ(created->time_since_epoch().count(),
              static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec);
  }
  EXPECT_FALSE(getFileCreationDate(dir / "none"));
}

}  // namespace
}  // namespace hollin::store
