/*
 * Completes multipart uploads on real files and checks the joined bytes, the ETag, the checksums
 * and the record, and what is left of the upload after a success or a failure. The fixture opens
 * an upload, stores parts in it and keeps their bodies in memory; the expected values are computed
 * from those bodies. Most tests follow the order a completion needs: take the exclusive
 * UploadLock, call assembleUpload, place the result under its key, then removeUpload. The last
 * test runs that whole sequence from two threads at once.
 */
#include "store/multipart_assembly.h"

#include <atomic>
#include <errno.h>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/metadata_xattr.h"
#include "store/part_record.h"
#include "support/digests.h"
#include "support/file_text.h"
#include "support/temp_dir.h"
#include "util/base64.h"
#include "util/digest.h"
#include "util/strings.h"

namespace hollin::store {
namespace {

using hollin::testing::checksumOf;
using hollin::testing::md5Hex;
using hollin::testing::readText;
using hollin::testing::TempDir;
using hollin::testing::writeText;

// One id serves all the tests, because each fixture object has its own bucket folder.
const std::string kId(64, 'c');

std::string pattern(size_t size, char seed) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    // Without the shift the bytes would repeat every 256. At i = 512 the product 3584 is a
    // multiple of 256, so only i >> 9 makes this byte one higher than byte 0, and a block copied
    // to the wrong offset shows.
    text[i] = static_cast<char>(seed + i * 7 + (i >> 9));
  }
  return text;
}

TEST(MultipartEtag, IsTheMd5OfThePartMd5sWithTheCount) {
  struct Row {
    const char* name;
    std::vector<std::string> etags;
    const char* etag;
  };
  // The suffix counts every listed ETag, also one that is not an MD5: "x-1" adds nothing to the
  // hash, yet the result ends in -2. With no MD5 in the list the ETag is empty.
  for (const Row& row : {
           Row{"two_parts",
               {"0cc175b9c0f1b6a831c399e269772661", "92eb5ffee6ae2fec3ad71c777531578f"},
               "96e024ba2074fe77e8e965ba43a704be-2"},
           Row{"non_md5_counted_not_hashed",
               {"0cc175b9c0f1b6a831c399e269772661", "x-1"},
               "b6ff9a06b7e20bcb2858c5b8ff744aea-2"},
           Row{"none_is_md5", {"abc", ""}, ""},
       }) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(multipartEtag(row.etags), row.etag);
  }
}

// Fixture with one open upload in a fresh bucket. Parts have to be stored as 1, 2, 3 and so on
// without gaps, because requestAll takes the part number from the position in bodies_.
class MultipartAssembly : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so the tests may rely on the upload
    // being there.
    ASSERT_TRUE(createMultipartPath(bucket.path(), kId, UploadRecord{"b", "dir/obj", {}}));
  }

  // Stores a part as an upload does; with stored CRCs when asked.
  void putPart(int64_t number, const std::string& body, bool storeCrcs) {
    putPartWith(number, body,
                storeCrcs ? std::vector<std::string>{"crc32", "crc32c", "crc64nvme"}
                          : std::vector<std::string>{});
  }

  // Stores a part with the checksums of these algorithms in its record.
  void putPartWith(int64_t number, const std::string& body,
                   const std::vector<std::string>& algorithms) {
    const std::string staged = bucket / ("staging/" + std::to_string(number));
    writeText(staged, body);
    util::Json meta = {{"etag", md5Hex(body)}};
    for (const std::string& algorithm : algorithms) {
      // The member name is the algorithm in capitals after the prefix: crc32 becomes
      // ChecksumCRC32.
      meta["Checksum" + util::toUpper(algorithm)] = checksumOf(algorithm, body);
    }
    // The record is written to the staged file first, so the part is never in the upload without
    // its ETag.
    ASSERT_TRUE(writeJsonMeta(staged, meta));
    ASSERT_TRUE(placeUploadPart(bucket.path(), kId, number, staged));
    // Kept for the expected values. A failed ASSERT above returns from this helper early, and the
    // body is then not added.
    bodies_.push_back(body);
  }

  // Stores two parts of 1048583 bytes, 1 MiB and 7, and a last one of 1000. The odd size keeps the
  // joins off block borders, and the different seeds reveal parts joined in the wrong order.
  void putThree(bool storeCrcs) {
    putPart(1, pattern(1048576 + 7, 'a'), storeCrcs);
    putPart(2, pattern(1048576 + 7, 'b'), storeCrcs);
    putPart(3, pattern(1000, 'c'), storeCrcs);
  }

  std::string whole() const {
    std::string all;
    for (const std::string& body : bodies_) {
      all += body;
    }
    return all;
  }

  // Lists every stored part with the MD5 of its body and no checksums. Tests change the returned
  // request to make their case.
  AssemblyRequest requestAll() const {
    AssemblyRequest request;
    for (size_t i = 0; i < bodies_.size(); ++i) {
      request.parts.push_back(ListedPart{static_cast<int64_t>(i + 1), md5Hex(bodies_[i]), {}});
    }
    request.meta = {{"content-type", "text/plain"}};
    return request;
  }

  // Gives the names in the upload folder, so that comparing two calls shows files left behind or
  // lost. Changed contents would not show.
  std::set<std::string> folderEntries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(bucket / ("tmp_multi/" + kId))) {
      names.insert(entry.path().filename());
    }
    return names;
  }

  TempDir bucket;
  std::vector<std::string> bodies_;
};

TEST_F(MultipartAssembly, JoinsThePartsAndPlacesTheObjectWithItsRecord) {
  putThree(false);
  // assembleUpload and removeUpload take the lock itself instead of a bucket and an id, so it has
  // to be acquired before either.
  auto lock = UploadLock::acquire(bucket.path(), kId, LockMode::exclusive);
  ASSERT_TRUE(lock);
  auto assembly = assembleUpload(*lock, requestAll());
  ASSERT_TRUE(assembly) << assembly.error().message;
  std::vector<std::string> etags;
  for (const std::string& body : bodies_) {
    etags.push_back(md5Hex(body));
  }
  EXPECT_EQ(assembly->etag(), multipartEtag(etags));
  // Neighbouring parts of equal size are written as count x size: the two of 1048583 bytes share
  // one entry.
  EXPECT_EQ(assembly->partRecord(), "2x1048583,1x1000");
  EXPECT_EQ(assembly->size(), static_cast<int64_t>(whole().size()));
  // No checksum was requested, so there is none to report and the type is empty.
  EXPECT_TRUE(assembly->checksums().empty());
  EXPECT_EQ(assembly->checksumType(), "");

  auto placed = assembly->place("dir/obj");
  ASSERT_TRUE(placed);
  EXPECT_EQ(readText(bucket / "0/dir/obj"), whole());
  auto meta = readJsonMeta(bucket / "0/dir/obj");
  ASSERT_TRUE(meta);
  // The whole record is compared, so an unexpected extra member fails too. The request's own
  // members stand beside the three that the completion adds.
  EXPECT_EQ(*meta, (util::Json{{"content-type", "text/plain"},
                               {"etag", assembly->etag()},
                               {"hollin-multi", "2x1048583,1x1000"},
                               {"hollin-upload", kId}}));
  // The upload goes only after the object is in place; a completion that fails earlier still has
  // its parts.
  ASSERT_TRUE(removeUpload(*lock));
  EXPECT_FALSE(std::filesystem::exists(bucket / ("tmp_multi/" + kId)));

  // The upload folder is gone, yet the placed object, whose record names kId, still answers for a
  // repeated completion. Another id or another key gives ENOENT.
  auto repeated = queryCompletedUpload(bucket.path(), "dir/obj", kId);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->etag, assembly->etag());
  EXPECT_EQ(queryCompletedUpload(bucket.path(), "dir/obj", std::string(64, 'd')).error().code,
            ENOENT);
  EXPECT_EQ(queryCompletedUpload(bucket.path(), "other", kId).error().code, ENOENT);
}

TEST_F(MultipartAssembly, ChecksumsFromStoredCrcsOrFromTheBytes) {
  struct Row {
    const char* name;
    bool storeCrcs;
    std::vector<std::string> full;
    std::vector<std::string> composite;
    const char* type;
  };
  // With storeCrcs the parts' records hold the three CRCs. SHA-1 and SHA-256 are never stored by
  // putThree, so those have to come from the bytes. A request for both kinds has no single type
  // and reports an empty one.
  const Row rows[] = {
      {"crc32_joined", true, {"crc32"}, {}, "FULL_OBJECT"},
      {"crc32c_joined", true, {"crc32c"}, {}, "FULL_OBJECT"},
      {"crc64nvme_joined", true, {"crc64nvme"}, {}, "FULL_OBJECT"},
      {"crcs_computed", false, {"crc32", "crc32c", "crc64nvme"}, {}, "FULL_OBJECT"},
      {"sha256_over_bytes", true, {"sha256"}, {}, "FULL_OBJECT"},
      {"composite_stored", true, {}, {"crc32"}, "COMPOSITE"},
      {"composite_computed", false, {}, {"crc32c", "sha1"}, "COMPOSITE"},
      {"both_kinds", true, {"crc64nvme"}, {"crc32"}, ""},
  };
  bool first = true;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!first) {
      // Every row ends by removing the upload. SetUp opened it for the first row; the later ones
      // open it again.
      ASSERT_TRUE(createMultipartPath(bucket.path(), kId, UploadRecord{"b", "k", {}}));
    }
    first = false;
    // Without this, requestAll would also list the bodies of the rows before.
    bodies_.clear();
    putThree(row.storeCrcs);
    auto lock = UploadLock::acquire(bucket.path(), kId, LockMode::exclusive);
    ASSERT_TRUE(lock);
    AssemblyRequest request = requestAll();
    request.fullObject = row.full;
    request.composite = row.composite;
    auto assembly = assembleUpload(*lock, request);
    ASSERT_TRUE(assembly) << assembly.error().message;
    std::map<std::string, std::string> expected;
    for (const std::string& algorithm : row.full) {
      expected[util::toUpper(algorithm)] = checksumOf(algorithm, whole());
    }
    // A composite checksum covers the parts' raw checksum bytes, not their Base64 text. For CRC32
    // that is three values of 4 bytes, so 12 bytes are hashed, and "-3" gives the number of parts.
    for (const std::string& algorithm : row.composite) {
      std::string raw;
      for (const std::string& body : bodies_) {
        auto bytes = util::decodeBase64Standard(checksumOf(algorithm, body));
        raw.append(bytes->begin(), bytes->end());
      }
      expected[util::toUpper(algorithm)] = checksumOf(algorithm, raw) + "-3";
    }
    EXPECT_EQ(assembly->checksums(), expected);
    EXPECT_EQ(assembly->checksumType(), row.type);
    for (const auto& [algorithm, value] : expected) {
      EXPECT_EQ(assembly->meta().value("Checksum" + algorithm, ""), value);
    }
    // The joined file can be read before it is placed.
    EXPECT_EQ(readText(assembly->path()), whole());
    ASSERT_TRUE(removeUpload(*lock));
  }
}

TEST_F(MultipartAssembly, RefusedAssembliesLeaveTheUploadAsItWas) {
  putThree(true);
  struct Row {
    const char* name;
    std::function<void(AssemblyRequest&)> change;
    int code;
  };
  // Each row breaks one thing. EBADMSG means a listed value does not match the part, ENOENT a part
  // never uploaded, EINVAL a malformed list or algorithm, and ERANGE a part too small: 1048584 is
  // one byte more than the first two parts have.
  const Row rows[] = {
      {"wrong_etag", [](AssemblyRequest& r) { r.parts[1].etag = std::string(32, '0'); }, EBADMSG},
      {"missing_part",
       [](AssemblyRequest& r) {
         r.parts.push_back(ListedPart{4, "", {}});
       },
       ENOENT},
      {"unordered", [](AssemblyRequest& r) { std::swap(r.parts[0], r.parts[1]); }, EINVAL},
      {"repeated", [](AssemblyRequest& r) { r.parts[1].number = 1; }, EINVAL},
      {"no_parts", [](AssemblyRequest& r) { r.parts.clear(); }, EINVAL},
      {"part_number_too_big", [](AssemblyRequest& r) { r.parts[2].number = 10001; }, EINVAL},
      {"unknown_algorithm", [](AssemblyRequest& r) { r.fullObject = {"crc16"}; }, EINVAL},
      {"wrong_part_checksum",
       [](AssemblyRequest& r) { r.parts[2].checksums["crc32c"] = "AAAAAA=="; }, EBADMSG},
      {"wrong_part_sha1_computed",
       [](AssemblyRequest& r) { r.parts[0].checksums["sha1"] = "AAAAAA=="; }, EBADMSG},
      {"part_but_the_last_too_small", [](AssemblyRequest& r) { r.minPartSize = 1048584; }, ERANGE},
  };
  auto lock = UploadLock::acquire(bucket.path(), kId, LockMode::exclusive);
  ASSERT_TRUE(lock);
  // Taken with the lock held, so an entry that locking might add cannot count as a difference.
  const std::set<std::string> before = folderEntries();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new request for each row keeps the changes from adding up.
    AssemblyRequest request = requestAll();
    row.change(request);
    auto assembly = assembleUpload(*lock, request);
    ASSERT_FALSE(assembly);
    EXPECT_EQ(assembly.error().code, row.code) << assembly.error().message;
    EXPECT_EQ(folderEntries(), before);
  }
  // A client may name a part's checksum that matches; the last part may be smaller than the
  // least size of the others.
  AssemblyRequest matching = requestAll();
  matching.parts[0].checksums["crc32"] = checksumOf("crc32", bodies_[0]);
  // This is exactly the size of the first two parts, so the limit is inclusive; the third has 1000
  // bytes and is exempt as the last.
  matching.minPartSize = 1048583;
  // The result is a temporary that is destroyed at the end of this statement, before the folder is
  // listed again.
  EXPECT_TRUE(assembleUpload(*lock, matching));
  EXPECT_EQ(folderEntries(), before);  // not placed: its file went with it
}

TEST_F(MultipartAssembly, ListWithGapsJoinsOnlyTheListedPartsAndKeepsTheirChecksums) {
  putThree(true);
  auto lock = UploadLock::acquire(bucket.path(), kId, LockMode::exclusive);
  ASSERT_TRUE(lock);
  AssemblyRequest request = requestAll();
  request.parts.erase(request.parts.begin() + 1);  // parts 1 and 3
  request.composite = {"crc32"};
  request.fullObject = {"crc64nvme"};
  auto assembly = assembleUpload(*lock, request);
  ASSERT_TRUE(assembly) << assembly.error().message;
  // Part 2 is still in the upload but not in the list, so its bytes must not appear.
  const std::string joined = bodies_[0] + bodies_[2];
  EXPECT_EQ(readText(assembly->path()), joined);
  // The two sizes differ, so each gets its own entry.
  EXPECT_EQ(assembly->partRecord(), "1x1048583,1x1000");
  EXPECT_EQ(assembly->etag(),
            multipartEtag(std::vector<std::string>{md5Hex(bodies_[0]), md5Hex(bodies_[2])}));
  auto raw = util::decodeBase64Standard(checksumOf("crc32", bodies_[0]));
  auto third = util::decodeBase64Standard(checksumOf("crc32", bodies_[2]));
  raw->insert(raw->end(), third->begin(), third->end());
  // The suffix counts the listed parts: it is -2 although the highest part number is 3.
  EXPECT_EQ(assembly->checksums().at("CRC32"),
            checksumOf("crc32", std::string(raw->begin(), raw->end())) + "-2");
  EXPECT_EQ(assembly->checksums().at("CRC64NVME"), checksumOf("crc64nvme", joined));
  // The parts' own values, in the object's part order, for each of its checksums.
  EXPECT_EQ(assembly->meta().value("hollin-parts-crc32", ""),
            checksumOf("crc32", bodies_[0]) + "," + checksumOf("crc32", bodies_[2]));
  EXPECT_EQ(assembly->meta().value("hollin-parts-crc64nvme", ""),
            checksumOf("crc64nvme", bodies_[0]) + "," + checksumOf("crc64nvme", bodies_[2]));
  EXPECT_FALSE(assembly->meta().contains("hollin-parts-crc32c"));  // not the object's
}

TEST_F(MultipartAssembly, PartChecksumsTooLargeForTheRecordAreLeftOut) {
  // 200 SHA-256 values (9 KB) outgrow what ext4 keeps for one file's attributes.
  std::vector<std::string> values;
  for (int64_t number = 1; number <= 200; ++number) {
    putPartWith(number, pattern(10, static_cast<char>('a' + number % 26)), {"sha256"});
    // One SHA-256 value takes 44 Base64 characters, so 200 of them with 199 commas make 8999
    // bytes.
    values.push_back(checksumOf("sha256", bodies_.back()));
  }
  auto lock = UploadLock::acquire(bucket.path(), kId, LockMode::exclusive);
  ASSERT_TRUE(lock);
  AssemblyRequest request = requestAll();
  request.composite = {"sha256"};
  auto assembly = assembleUpload(*lock, request);
  ASSERT_TRUE(assembly) << assembly.error().message;
  ASSERT_TRUE(assembly->place("dir/obj"));
  auto meta = readJsonMeta(bucket / "0/dir/obj");
  ASSERT_TRUE(meta);
  // The object's own checksum has to be there whether or not the list of part values fitted.
  EXPECT_TRUE(meta->value("ChecksumSHA256", "").ends_with("-200"));
  // Whole or not at all, never cut short.
  if (meta->contains("hollin-parts-sha256")) {
    // Reached only where the file system had room for the list.
    EXPECT_EQ(meta->value("hollin-parts-sha256", ""), util::join(values, ","));
  }
}

TEST_F(MultipartAssembly, FailedPlacementKeepsTheUploadOpen) {
  putThree(false);
  auto lock = UploadLock::acquire(bucket.path(), kId, LockMode::exclusive);
  ASSERT_TRUE(lock);
  const std::set<std::string> before = folderEntries();
  {
    auto assembly = assembleUpload(*lock, requestAll());
    ASSERT_TRUE(assembly);
    // The key would lead out of the layer's folder, so placing fails after the parts were already
    // joined. The block then ends the assembly's life, and its file has to be gone before the
    // folder is compared.
    EXPECT_FALSE(assembly->place("../outside"));
  }
  EXPECT_EQ(folderEntries(), before);
  EXPECT_TRUE(queryUploadExists(bucket.path(), kId));
}

TEST_F(MultipartAssembly, ConcurrentCompletionsMakeOneWholeObject) {
  putThree(true);
  const AssemblyRequest request = requestAll();
  std::atomic<int> completed{0};
  std::atomic<int> alreadyFinished{0};
  auto complete = [&] {
    auto lock = UploadLock::acquire(bucket.path(), kId, LockMode::exclusive);
    if (!lock) {
      // The thread that gets the lock second finds the upload already removed. Only ENOENT is
      // counted, so any other error leaves the counters short and fails the test.
      if (lock.error().code == ENOENT) {
        ++alreadyFinished;
      }
      return;
    }
    auto assembly = assembleUpload(*lock, request);
    // The && chain stops at the first failure, so the upload is removed only once the object is
    // placed.
    if (assembly && assembly->place("dir/obj") && removeUpload(*lock)) {
      ++completed;
    }
  };
  std::thread first(complete);
  std::thread second(complete);
  first.join();
  second.join();
  // One completion and one ENOENT are the only accepted outcome, whichever thread comes first.
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(alreadyFinished, 1);
  EXPECT_EQ(readText(bucket / "0/dir/obj"), whole());
  EXPECT_FALSE(std::filesystem::exists(bucket / ("tmp_multi/" + kId)));
  EXPECT_TRUE(queryCompletedUpload(bucket.path(), "dir/obj", kId));
}

}  // namespace
}  // namespace hollin::store
