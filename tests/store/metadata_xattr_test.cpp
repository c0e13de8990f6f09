/*
 * Exercises the extended-attribute helpers on real files, from raw values up to the JSON record
 * kept under kMetaAttribute. The Xattr tests cover reading, writing and error codes; the JsonMeta
 * tests build on them, reading records by path or descriptor and changing them through a callback
 * given to rewriteJsonMetaFd. How large a value may be depends on the file system, so two tests
 * take their folder from largeXattrBase and are skipped when it finds none. Damaged records are
 * planted with setXattr, which stores the text as it is.
 */
#include "store/metadata_xattr.h"

#include <errno.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "store/fs_ops.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace hollin::store {
namespace {

using hollin::testing::TempDir;
using hollin::testing::writeText;

// A base folder whose file system keeps a 5000-byte extended attribute (ext4 without the
// ea_inode feature keeps all of a file's attributes in one 4 KiB block; tmpfs does not), or
// "" when there is none.
std::string largeXattrBase() {
  for (const char* base : {"/tmp", "/dev/shm"}) {
    // The process id keeps test processes that run at once from sharing a probe file.
    const std::string probe =
        std::string(base) + "/hollin-xattr-probe-" + std::to_string(::getpid());
    // The temporary stream closes at the end of this statement, so the file exists before the
    // attribute is set. If the base folder is missing, no file appears, setxattr fails and the
    // loop moves on.
    std::ofstream(probe).put('x');
    // A base that takes 6000 bytes has room for a record with a 5000-character member plus the
    // names and punctuation around it.
    const std::string value(6000, 'v');
    const bool fits = ::setxattr(probe.c_str(), "user.probe", value.data(), value.size(), 0) == 0;
    // The probe goes before the result is looked at, so neither outcome leaves it behind.
    std::filesystem::remove(probe);
    if (fits) {
      return base;
    }
  }
  return "";
}

TEST(Xattr, ValuesOfEverySizeReadBackWhole) {
  const std::string base = largeXattrBase();
  if (base.empty()) {
    GTEST_SKIP() << "no file system here keeps 5000-byte extended attributes";
  }
  TempDir dir(base);
  const std::string file = dir / "f";
  writeText(file, "");
  // Around the start size and its growth steps, and the 5000-byte record.
  for (size_t size : {0u, 1u, 2047u, 2048u, 2049u, 3482u, 5000u, 9000u}) {
    SCOPED_TRACE(size);
    std::string value(size, 'v');
    // The alphabet repeats every 26 bytes, which does not divide 2048: byte 2048 is 'u', not 'a'.
    // A chunk read twice or put at the wrong offset therefore changes the text.
    for (size_t i = 0; i < size; ++i) {
      value[i] = static_cast<char>('a' + i % 26);
    }
    // Each value replaces the one before under the same name. The empty value of the first pass
    // must read back as present and empty, not as an absent attribute.
    EXPECT_TRUE(setXattr(file, "t", value));
    auto read = getXattrAll(file, "t");
    EXPECT_TRUE(read && *read == value);
  }
}

TEST(Xattr, AbsentAttributeFailsWithNoData) {
  TempDir dir;
  writeText(dir / "f", "");
  auto read = getXattrAll(dir / "f", "none");
  EXPECT_FALSE(read);
  if (!read) {
    EXPECT_EQ(read.error().code, ENODATA);
  }
  char small[4];
  EXPECT_TRUE(setXattr(dir / "f", "big", std::string(10, 'x')));
  // Ten bytes do not fit in four: the call has to fail with ERANGE and not hand back a shortened
  // value.
  auto tooSmall = getXattr(dir / "f", "big", small);
  EXPECT_FALSE(tooSmall);
  if (!tooSmall) {
    EXPECT_EQ(tooSmall.error().code, ERANGE);
  }
}

TEST(Xattr, NamesAreInTheUserNamespace) {
  TempDir dir;
  writeText(dir / "f", "");
  EXPECT_TRUE(writeJsonMeta(dir / "f", util::Json{{"etag", "e"}}));
  char buf[64];
  // The system call bypasses the helpers and so pins the full attribute name and the exact bytes
  // on disk. Records already stored under this name would no longer be found if it changed.
  const ssize_t n = ::getxattr((dir / "f").c_str(), "user.larder-meta", buf, sizeof buf);
  // getxattr returns -1 on failure; mapping that to length 0 makes the comparison fail instead of
  // turning -1 into a huge size.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "{\"etag\":\"e\"}");
}

TEST(WrapXattrError, OnlyUnsupportedGetsTheHint) {
  // The hint follows the system's error text for EOPNOTSUPP; the ENOENT message below must come
  // through unchanged.
  Error unsupported = wrapXattrError(errorFromErrno(EOPNOTSUPP, "setxattr /x user.larder-meta"));
  EXPECT_EQ(unsupported.message,
            "setxattr /x user.larder-meta: Operation not supported: make sure xattr is enabled "
            "on your host filesystem (eg. on ext4, add the user_xattr option)");
  Error other = wrapXattrError(errorFromErrno(ENOENT, "getxattr /x"));
  EXPECT_EQ(other.message, "getxattr /x: No such file or directory");
}

TEST(JsonMeta, LargeRecordRoundTripsSortedAndCompact) {
  const std::string base = largeXattrBase();
  if (base.empty()) {
    GTEST_SKIP() << "no file system here keeps 5000-byte extended attributes";
  }
  TempDir dir(base);
  const std::string file = dir / "f";
  writeText(file, "");
  util::Json meta = {
      {"etag", "0123"}, {"content-type", "text/plain"}, {"meta-big", std::string(5000, 'z')}};
  EXPECT_TRUE(writeJsonMeta(file, meta));
  auto raw = getXattrAll(file, kMetaAttribute);
  // Comparing parsed JSON would not notice member order or spacing, so the raw text is checked:
  // content-type comes before etag although it was given second.
  EXPECT_TRUE(raw && raw->starts_with("{\"content-type\":\"text/plain\",\"etag\":\"0123\","));
  auto read = readJsonMeta(file);
  EXPECT_TRUE(read && *read == meta);

  auto fd = openFile(file, O_RDONLY);
  EXPECT_TRUE(fd);
  if (fd) {
    auto viaFd = readJsonMetaFd(fd->get(), file);
    EXPECT_TRUE(viaFd && *viaFd == meta);
  }
}

// On ext4 without ea_inode a record over about 4 KiB does not fit: the failure keeps ENOSPC
// and says why.
TEST(JsonMeta, TooLargeForTheFileSystemSaysSo) {
  TempDir dir;
  writeText(dir / "f", "");
  // Linux caps one attribute value at 65536 bytes, so 70000 fail even where large attributes are
  // otherwise kept.
  auto written = writeJsonMeta(dir / "f", util::Json{{"big", std::string(70000, 'z')}});
  EXPECT_FALSE(written);
  if (!written) {
    EXPECT_TRUE(written.error().code == ENOSPC || written.error().code == E2BIG);
    EXPECT_NE(written.error().message.find("too large"), std::string::npos)
        << written.error().message;
  }
}

TEST(JsonMeta, GarbageIsADecodingError) {
  TempDir dir;
  writeText(dir / "f", "");
  EXPECT_TRUE(setXattr(dir / "f", kMetaAttribute, std::string("{not json")));
  EXPECT_FALSE(readJsonMeta(dir / "f"));
  // This is valid JSON but an array, and a record has to be an object.
  EXPECT_TRUE(setXattr(dir / "f", kMetaAttribute, std::string("[1]")));
  EXPECT_FALSE(readJsonMeta(dir / "f"));
}

// Rewriters of one record that run at once each keep their change: every one reads the record
// as the one before it left it.
TEST(JsonMeta, ConcurrentRewritesLoseNoChange) {
  TempDir dir;
  const std::string file = dir / "f";
  writeText(file, "");
  EXPECT_TRUE(writeJsonMeta(file, util::Json{{"etag", "e"}}));
  constexpr int kWriters = 4;
  constexpr int kRounds = 50;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The loop variable w is captured by value because it changes while the threads run.
    writers.emplace_back([&, w] {
      // Each writer has its own open file description, as each request does.
      auto fd = openFile(file, O_RDWR);
      // A failed ASSERT returns from this lambda only, which ends one writer and not the test.
      ASSERT_TRUE(fd);
      for (int round = 0; round < kRounds; ++round) {
        auto rewritten = rewriteJsonMetaFd(fd->get(), file, [&](util::Json& meta) {
          // Every change adds its own member, such as w2-17, so a lost update shows up as a
          // missing one.
          meta["w" + std::to_string(w) + "-" + std::to_string(round)] = "x";
          return Status{};
        });
        EXPECT_TRUE(rewritten);
      }
    });
  }
  for (auto& writer : writers) {
    writer.join();
  }
  auto meta = readJsonMeta(file);
  ASSERT_TRUE(meta);
  // Four writers with 50 rounds make 200 members, and the etag written first makes 201.
  EXPECT_EQ(meta->size(), static_cast<size_t>(kWriters * kRounds + 1));
  EXPECT_EQ(util::jsonString(*meta, "etag"), "e");
}

TEST(JsonMeta, RewriteStartsFromNothingAndWritesOnlyAChange) {
  TempDir dir;
  const std::string file = dir / "f";
  writeText(file, "");
  auto fd = openFile(file, O_RDWR);
  ASSERT_TRUE(fd);
  // The callback changes its copy before it refuses, which shows that a failed callback's edits
  // are dropped.
  EXPECT_FALSE(rewriteJsonMetaFd(fd->get(), file, [](util::Json& meta) {
    meta["k"] = "v";
    return Status(fail("refused"));
  }));
  EXPECT_FALSE(readJsonMeta(file));
  // A change that changes nothing leaves a file without a record without one.
  EXPECT_TRUE(rewriteJsonMetaFd(fd->get(), file, [](util::Json&) { return Status{}; }));
  EXPECT_FALSE(readJsonMeta(file));
  EXPECT_TRUE(rewriteJsonMetaFd(fd->get(), file, [](util::Json& meta) {
    // A file without a record gives the callback an empty object, not null.
    EXPECT_EQ(meta, util::Json::object());
    meta["k"] = "v";
    return Status{};
  }));
  auto meta = readJsonMeta(file);
  EXPECT_TRUE(meta && *meta == (util::Json{{"k", "v"}}));
  // A damaged record is not overwritten.
  EXPECT_TRUE(setXattr(file, kMetaAttribute, std::string("{not json")));
  // The callback would succeed, so the failure has to come from the record that cannot be parsed.
  EXPECT_FALSE(rewriteJsonMetaFd(fd->get(), file, [](util::Json&) { return Status{}; }));
  EXPECT_EQ(getXattrAll(file, kMetaAttribute).value_or(""), "{not json");
}

}  // namespace
}  // namespace hollin::store
