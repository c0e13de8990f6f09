/*
 * Exercises the bucket requests end to end: each test sends requests through serve and then
 * compares the status and XML with what lies on disk in the bucket's folder. Creating a bucket
 * makes its folders, listing pages through them by name, HEAD reports whether one can be read, and
 * DELETE removes one that holds no objects. Several tests change the disk directly between
 * requests to reach states the requests alone would not produce.
 */
#include "s3/ops/bucket_ops.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/folder_store_test.h"

namespace hollin::s3 {
namespace {

namespace fs = std::filesystem;

// A folder store in a fresh temp folder and one account serving requests through the router.
class BucketOpsTest : public testing::FolderStoreTest {
 protected:
  BucketOpsTest() : FolderStoreTest("AKIDBUCKETS") {}
  void SetUp() override {
    FolderStoreTest::SetUp();
    // Without this right DELETE is answered with 405 before anything else is looked at; one test
    // turns it off again to show that.
    account_.allowBucketDeletion = true;
  }
};

// ListBuckets names the account as the owner.
const std::string kListHead =
    "<ListAllMyBucketsResult><Owner>\n<ID>AKIDBUCKETS</ID>\n<DisplayName>AKIDBUCKETS</DisplayName>"
    "</Owner><Buckets>";

// Cuts out each creation date with the newline before it, so listings can be compared with fixed
// text although the times differ on every run.
std::string withoutDates(std::string body) {
  const std::string open = "\n<CreationDate>", close = "</CreationDate>";
  for (size_t at; (at = body.find(open)) != std::string::npos;) {
    const size_t end = body.find(close, at);
    // An unclosed element ends the loop; going on would compute the erase length from npos.
    if (end == std::string::npos) {
      break;
    }
    // The search starts again from the front, and ends because each pass removes one opening tag.
    body.erase(at, end + close.size() - at);
  }
  return body;
}

TEST_F(BucketOpsTest, CreateMakesLayerAndStagingAndRefusesExistingAndIpNames) {
  EXPECT_EQ(serve("PUT", "/alpha").status, 200);
  EXPECT_TRUE(fs::is_directory(bucketDir("alpha") / "0"));
  EXPECT_TRUE(fs::is_directory(bucketDir("alpha") / "staging"));
  // A marker inside the layer: if the refused second PUT rebuilt the bucket, this folder would be
  // gone.
  fs::create_directories(bucketDir("alpha") / "0" / "keep");

  const Answer again = serve("PUT", "/alpha");
  EXPECT_EQ(again.status, 409);
  EXPECT_NE(again.body.find("<Code>BucketAlreadyOwnedByYou</Code>"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(bucketDir("alpha") / "0" / "keep"));

  struct Case {
    const char* name;
    int status;
  };
  // Four numeric parts are refused as an IP address, while three or five parts are ordinary names.
  for (const Case& c : {Case{"10.0.0.1", 400}, Case{"10.0.0", 200}, Case{"10.0.0.1.5", 200}}) {
    SCOPED_TRACE(c.name);
    const Answer answer = serve("PUT", std::string("/") + c.name);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 400) {
      EXPECT_NE(answer.body.find("<Code>InvalidBucketName</Code>"), std::string::npos);
      EXPECT_NE(answer.body.find("Bucket name must not be an IP address"), std::string::npos);
    }
  }
}

TEST_F(BucketOpsTest, ListBucketsPagesByName) {
  {
    const Answer none = serve("GET", "/");
    EXPECT_EQ(none.status, 200);
    // Only the tail is compared, so the text in front of the root element is left open.
    EXPECT_TRUE(none.body.ends_with(kListHead + "\n</Buckets></ListAllMyBucketsResult>"))
        << none.body;
  }
  // Created out of order, so that the sorted pages below come from the listing and not from the
  // order of creation.
  for (const char* name : {"gamma", "alpha", "beta"}) {
    EXPECT_EQ(serve("PUT", std::string("/") + name).status, 200);
  }
  // These two folders bypass PUT. By name both would come before "beta", yet the first page
  // expects just alpha and beta, so the listing must skip folders whose names are not valid for
  // buckets.
  fs::create_directories(bucketDir("Photos"));
  fs::create_directories(bucketDir("ab"));

  struct Case {
    const char* name;
    QueryMap query;
    std::string tail;
  };
  // The token is the last name of a page that has more after it: with three buckets and a limit of
  // 2, the first page ends at beta and hands out "beta", and the next page starts after it. The
  // last page has no token, and neither has a page limited to 0.
  const Case cases[] = {
      {"first_page",
       {{"max-buckets", {"2"}}},
       kListHead +
           "\n<Bucket>\n<Name>alpha</Name></Bucket>\n<Bucket>\n"
           "<Name>beta</Name></Bucket>\n</Buckets>\n<ContinuationToken>beta</ContinuationToken>"
           "</ListAllMyBucketsResult>"},
      {"second_page",
       {{"max-buckets", {"2"}}, {"continuation-token", {"beta"}}},
       kListHead + "\n<Bucket>\n<Name>gamma</Name></Bucket>\n</Buckets>"
                   "</ListAllMyBucketsResult>"},
      {"empty_page", {{"max-buckets", {"0"}}}, kListHead + "\n</Buckets></ListAllMyBucketsResult>"},
      {"prefix_matching_nothing",
       {{"prefix", {"zz"}}},
       kListHead + "\n</Buckets>\n<Prefix>zz</Prefix>"
                   "</ListAllMyBucketsResult>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = serve("GET", "/", c.query);
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(withoutDates(answer.body).ends_with(c.tail)) << answer.body;
  }
  // The comparisons above removed the dates, so their presence needs its own check.
  const Answer dated = serve("GET", "/");
  EXPECT_NE(dated.body.find("<CreationDate>"), std::string::npos) << dated.body;

  const Answer bad = serve("GET", "/", {{"max-buckets", {"x"}}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("<Code>InvalidArgument</Code>"), std::string::npos);
}

TEST_F(BucketOpsTest, HeadAnswersByExistence) {
  EXPECT_EQ(serve("HEAD", "/alpha").status, 404);
  EXPECT_EQ(serve("PUT", "/alpha").status, 200);
  const Answer found = serve("HEAD", "/alpha");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body, "");
}

// A bucket that cannot be read once answered a bare 404 whatever the reason; HEAD answers the
// failure's own status, with no body as every HEAD answer.
TEST_F(BucketOpsTest, HeadOfAnUnreadableBucketAnswersItsCodeWithoutABody) {
  ASSERT_EQ(serve("PUT", "/alpha").status, 200);
  fs::create_directories(bucketDir("alpha").parent_path());
  std::ofstream(bucketDir("not-a-folder")) << "a file where a bucket folder would be";
  // A link that points to itself exists but cannot be resolved, which is a different error from a
  // missing name and has to keep its own status.
  fs::create_symlink(bucketDir("looped"), bucketDir("looped"));
  struct Case {
    const char* bucket;
    int status;
  };
  for (const Case& c : {Case{"missing", 404}, Case{"not-a-folder", 500}, Case{"looped", 400}}) {
    SCOPED_TRACE(c.bucket);
    const Answer answer = serve("HEAD", std::string("/") + c.bucket);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, "");
  }
}

TEST_F(BucketOpsTest, DeleteNeedsTheRightAndAnEmptyBucket) {
  account_.allowBucketDeletion = false;
  // The right is checked before existence: the same missing bucket answers 405 here and 404 once
  // deletion is allowed.
  const Answer refused = serve("DELETE", "/missing");
  EXPECT_EQ(refused.status, 405);
  EXPECT_NE(refused.body.find("Deleting buckets is not permitted"), std::string::npos);

  account_.allowBucketDeletion = true;
  EXPECT_EQ(serve("DELETE", "/missing").status, 404);
  EXPECT_EQ(serve("PUT", "/alpha").status, 200);

  // A bucket is empty only when its listing is: files and folder objects in any layer keep it.
  struct Case {
    const char* name;
    fs::path entry;
    bool folder;
  };
  for (const Case& c :
       {Case{"object_in_layer_0", "0/dir/object", false}, Case{"object_in_layer_1", "1/o", false},
        Case{"folder_object", "0/emptydir", true},
        Case{"folder_object_in_layer_1", "1/a/b", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path entry = bucketDir("alpha") / c.entry;
    fs::create_directories(c.folder ? entry : entry.parent_path());
    if (!c.folder) {
      std::ofstream(entry) << "data";
    }
    const Answer busy = serve("DELETE", "/alpha");
    EXPECT_EQ(busy.status, 409);
    EXPECT_NE(busy.body.find("<Code>BucketNotEmpty</Code>"), std::string::npos);
    // A refused DELETE must not have removed anything on its way to finding the object.
    EXPECT_TRUE(fs::exists(entry));
    // Removes the first two parts of the entry, such as "0/dir" for "0/dir/object". The layer
    // folder stays, and the next case starts without objects.
    fs::remove_all(bucketDir("alpha") / *c.entry.begin() / *std::next(c.entry.begin()));
  }
  // Open uploads are no objects: they go with the bucket.
  const Answer created = serve("POST", "/alpha/big", {{"uploads", {""}}});
  ASSERT_EQ(created.status, 200);
  // Makes sure the upload really left something on disk, or the DELETE below would prove nothing
  // about open uploads.
  ASSERT_FALSE(fs::is_empty(bucketDir("alpha") / "tmp_multi"));
  EXPECT_EQ(serve("DELETE", "/alpha").status, 204);
  EXPECT_FALSE(fs::exists(bucketDir("alpha")));
}

// Sets or clears the immutable flag, which even root cannot unlink past.
bool setImmutable(const fs::path& path, bool on) {
  // The flag belongs to the inode and is set through an open descriptor; a folder can be opened
  // for reading only.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    return false;
  }
  int flags = 0;
  // The current flags are read first so that the others are kept. If that fails, nothing is
  // written, since flags would still be 0 and would clear them.
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

TEST_F(BucketOpsTest, DeleteThatLeavesTheBucketIsNotReportedAsDone) {
  ASSERT_EQ(serve("PUT", "/stuck").status, 200);
  const fs::path staging = bucketDir("stuck") / "staging";
  // Also taken when the process lacks the privilege to set the flag, not just when the file system
  // has no such flag.
  if (!setImmutable(staging, true)) {
    GTEST_SKIP() << "the file system has no immutable flag";
  }
  const Answer answer = serve("DELETE", "/stuck");
  // Cleared before any check, because while it is set neither the second DELETE nor the removal of
  // the temp folder could succeed.
  setImmutable(staging, false);
  EXPECT_EQ(answer.status, 500);
  EXPECT_NE(answer.body.find("<Code>InternalError</Code>"), std::string::npos);
  EXPECT_TRUE(fs::exists(bucketDir("stuck")));
  // A delete that stopped halfway must leave something that still counts as a bucket, so that
  // repeating the request can complete it.
  EXPECT_EQ(serve("DELETE", "/stuck").status, 204);
}

}  // namespace
}  // namespace hollin::s3
