/*
 * Joins the uploaded parts of a multipart upload into one file inside the upload's folder, with
 * its ETag, checksums and metadata record already attached, and later puts that file in place as
 * the object. Everything is checked and each part's stored facts are gathered before the output
 * file is made; the copy then computes just the digests the parts did not store. The caller's
 * upload lock is held by reference throughout, so it must outlive the Assembly, whose destructor
 * deletes the file unless placing it succeeded. Completed objects carry the upload id, by which a
 * later query can recognise them.
 */
#include "store/multipart_assembly.h"

#include <errno.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "store/file_copy.h"
#include "store/fs_ops.h"
#include "store/metadata_xattr.h"
#include "store/object_paths.h"
#include "store/part_record.h"
#include "store/paths.h"
#include "util/base64.h"
#include "util/crc_combine.h"
#include "util/digest.h"
#include "util/hex.h"
#include "util/secure_random.h"
#include "util/strings.h"

namespace hollin::store {
namespace {

// Used only when some digest needs the bytes and the caller supplied no buffer.
constexpr size_t kCopyBufferSize = 1048576;

// What the assembly learns of a part before copying anything.
struct PartFacts {
  // The part number in decimal, which is also the part's file name in the upload folder.
  std::string name;
  int64_t size = 0;
  std::string etag;
  std::map<std::string, std::string> stored;  // lower-case algorithm -> base64
};

// For example "sha256" becomes "ChecksumSHA256"; readPart undoes this by cutting the 8-letter
// prefix and lower-casing the rest.
std::string metaKey(std::string_view algorithm) { return "Checksum" + util::toUpper(algorithm); }

// Reads the digest as a big-endian number: the bytes 00 00 01 02 give 258. Text that does not
// decode, or has the wrong length for the kind, gives nullopt, which makes the caller hash the
// bytes instead of joining CRCs.
std::optional<uint64_t> crcValue(std::string_view base64, util::CrcKind kind) {
  auto bytes = util::decodeBase64Standard(base64);
  if (!bytes || static_cast<int>(bytes->size()) != util::crcWidthBytes(kind)) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (uint8_t b : *bytes) {
    value = (value << 8) | b;
  }
  return value;
}

std::string crcBase64(uint64_t value, util::CrcKind kind) {
  const int width = util::crcWidthBytes(kind);
  util::Bytes bytes(static_cast<size_t>(width));
  // Fills from the last byte backwards, the inverse of crcValue: 258 at width 4 becomes 00 00 01
  // 02.
  for (int i = width - 1; i >= 0; --i, value >>= 8) {
    bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(value & 0xff);
  }
  return util::encodeBase64(bytes);
}

// Collects a part's size, ETag and stored checksums through one descriptor, so all of them
// describe the same file even if the name is replaced meanwhile.
Result<PartFacts> readPart(int dirFd, const std::string& folder, const ListedPart& listed) {
  PartFacts facts;
  facts.name = std::to_string(listed.number);
  const std::string path = joinPath({folder, facts.name});
  auto file = openBeneath(dirFd, facts.name, O_RDONLY);
  if (!file) {
    return std::unexpected(errorFromErrno(file.error().code, "part " + facts.name));
  }
  auto info = statFd(file->get(), path);
  if (!info) {
    return std::unexpected(info.error());
  }
  // Something other than a regular file under a part's name is reported like a missing part.
  if (!S_ISREG(info->st_mode)) {
    return std::unexpected(errorFromErrno(ENOENT, "part " + facts.name));
  }
  facts.size = info->st_size;
  // A part without a readable record is not an error here: its ETag and checksums stay empty, and
  // the digests asked for are computed during the copy.
  if (auto meta = readJsonMetaFd(file->get(), path)) {
    facts.etag = std::string(util::trimQuotes(util::jsonString(*meta, "etag")));
    for (const auto& [key, value] : meta->items()) {
      if (key.starts_with("Checksum") && key.size() > 8 && value.is_string()) {
        facts.stored[util::toLower(key.substr(8))] = value.get<std::string>();
      }
    }
  }
  // An empty ETag in the request skips the comparison. A given one must equal the stored ETag
  // after its quotes were trimmed, so it fails against a part that has no record.
  if (!listed.etag.empty() && listed.etag != facts.etag) {
    return std::unexpected(Error{
        EBADMSG,
        "Provided ETag \"" + listed.etag + "\" does not match stored ETag \"" + facts.etag + "\""});
  }
  return facts;
}

}  // namespace

// Entries that are not 32 hex digits are left out of the digest but still count in the suffix:
// three parts with one such entry give a digest over two ETags followed by "-3". When no entry
// qualifies the result is empty, and assembleUpload makes up a value instead.
std::string multipartEtag(std::span<const std::string> partEtags) {
  std::string joined;
  for (const std::string& etag : partEtags) {
    if (etag.size() == 32 && util::decodeHex(etag)) {
      joined += etag;
    }
  }
  if (joined.empty()) {
    return "";
  }
  return util::getMd5SumFromHexToHex(joined) + "-" + std::to_string(partEtags.size());
}

// Marks the source as placed, so that its destructor does not delete the file the new object now
// owns.
Assembly::Assembly(Assembly&& other) noexcept
    : lock_(other.lock_),
      path_(std::move(other.path_)),
      size_(other.size_),
      etag_(std::move(other.etag_)),
      partRecord_(std::move(other.partRecord_)),
      checksumType_(std::move(other.checksumType_)),
      checksums_(std::move(other.checksums_)),
      meta_(std::move(other.meta_)),
      placed_(std::exchange(other.placed_, true)) {}

// An empty path means no file was created, so there is nothing to remove.
Assembly::~Assembly() {
  if (!placed_ && !path_.empty()) {
    (void)lock_->bucket().removeFile(path_);
  }
}

// placed_ is set only on success; after a failure the file still belongs to this object and goes
// away with it.
Result<std::string> Assembly::place(std::string_view key, const PutCondition& condition) {
  auto placed = createObjectFrom(lock_->bucket().path(), key, path_, condition);
  if (placed) {
    placed_ = true;
  }
  return placed;
}

Result<Assembly> assembleUpload(const UploadLock& lock, const AssemblyRequest& request) {
  const std::vector<ListedPart>& parts = request.parts;
  if (parts.empty()) {
    return std::unexpected(Error{EINVAL, "no parts to assemble"});
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    // Numbers must rise strictly, which also refuses duplicates: 1, 3, 7 passes and 1, 3, 3 fails.
    // Gaps are allowed.
    if (!validatePartNumber(parts[i].number) || (i > 0 && parts[i].number <= parts[i - 1].number)) {
      return std::unexpected(
          Error{EINVAL, "part " + std::to_string(parts[i].number) + " out of order or range"});
    }
  }
  // Algorithm names are checked before any file is touched, so an unknown one costs no copying and
  // leaves nothing behind.
  auto known = [](const std::string& algorithm) {
    return util::createHasher(algorithm) != nullptr;
  };
  for (const auto* list : {&request.fullObject, &request.composite}) {
    for (const std::string& algorithm : *list) {
      if (!known(algorithm)) {
        return std::unexpected(Error{EINVAL, "unknown checksum algorithm " + algorithm});
      }
    }
  }
  for (const ListedPart& part : parts) {
    for (const auto& [algorithm, value] : part.checksums) {
      if (!known(algorithm)) {
        return std::unexpected(Error{EINVAL, "unknown checksum algorithm " + algorithm});
      }
    }
  }

  const BucketDir& bucket = lock.bucket();
  const std::string& folder = lock.folder();
  auto dir = bucket.openFile(folder, O_RDONLY | O_DIRECTORY);
  if (!dir) {
    return std::unexpected(dir.error());
  }

  // Pass 1: every part's size and stored digests. The exclusive lock keeps parts from being
  // replaced between this pass and the copy.
  std::vector<PartFacts> facts;
  facts.reserve(parts.size());
  for (const ListedPart& part : parts) {
    auto read = readPart(dir->get(), folder, part);
    if (!read) {
      return std::unexpected(withContext(read.error(), "assemble"));
    }
    facts.push_back(std::move(*read));
  }
  // The last part is exempt, so an upload of a single part passes whatever its size.
  for (size_t i = 0; i + 1 < facts.size(); ++i) {
    if (facts[i].size < request.minPartSize) {
      return std::unexpected(
          Error{ERANGE, "Your proposed upload is smaller than the minimum allowed size: part " +
                            facts[i].name + " has " + std::to_string(facts[i].size) +
                            " bytes, the least for a part but the last is " +
                            std::to_string(request.minPartSize)});
    }
  }

  // A full-object CRC is joined from the parts' CRCs when each part stored a sound one;
  // anything else is computed over the bytes.
  struct FullDigest {
    std::string algorithm;
    // Exactly one of joinAs and hasher is set once the loop below has handled the algorithm; later
    // code picks its path by which one it finds.
    std::optional<util::CrcKind> joinAs;
    std::unique_ptr<util::Hasher> hasher;
  };
  std::vector<FullDigest> full;
  bool needBytes = false;
  for (const std::string& algorithm : request.fullObject) {
    FullDigest digest{util::toLower(algorithm), util::crcKindFromName(algorithm), nullptr};
    for (const PartFacts& part : facts) {
      auto stored = part.stored.find(digest.algorithm);
      // One part without a usable CRC is enough to give up joining for the whole object, because a
      // running CRC cannot skip a part.
      if (digest.joinAs &&
          (stored == part.stored.end() || !crcValue(stored->second, *digest.joinAs))) {
        digest.joinAs.reset();
      }
    }
    if (!digest.joinAs) {
      digest.hasher = util::createHasher(digest.algorithm);
      needBytes = true;
    }
    full.push_back(std::move(digest));
  }
  // Per part: the algorithms that the composite checksums or the client's values need and
  // the part did not store.
  std::vector<std::vector<std::string>> perPart(parts.size());
  // With composite sha256 and a client value for crc32, a part that stored only crc32 gets the
  // list {sha256}. An algorithm wanted twice is listed once, so the part's hasher is not fed the
  // same bytes twice.
  for (size_t i = 0; i < parts.size(); ++i) {
    auto wanted = request.composite;
    for (const auto& [algorithm, value] : parts[i].checksums) {
      wanted.push_back(algorithm);
    }
    for (std::string& algorithm : wanted) {
      algorithm = util::toLower(algorithm);
      auto stored = facts[i].stored.find(algorithm);
      if ((stored == facts[i].stored.end() || stored->second.empty()) &&
          std::find(perPart[i].begin(), perPart[i].end(), algorithm) == perPart[i].end()) {
        perPart[i].push_back(algorithm);
        needBytes = true;
      }
    }
  }

  // Created before the output file, so that each early return from here on removes the partly
  // written file through the destructor.
  Assembly assembly(lock);
  assembly.path_ = joinPath({folder, "all-" + randomHexName().substr(0, 16)});
  auto out = bucket.openFile(assembly.path_, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!out) {
    // Opening with O_EXCL fails if the name exists; clearing the path keeps the destructor from
    // deleting a file this call did not create.
    assembly.path_.clear();
    return std::unexpected(withContext(out.error(), "assemble"));
  }

  std::vector<char> ownBuffer;
  std::span<char> buffer = request.buffer;
  if (needBytes && buffer.empty()) {
    ownBuffer.resize(kCopyBufferSize);
    buffer = ownBuffer;
  }
  std::vector<std::unique_ptr<util::Hasher>> composite;
  for (const std::string& algorithm : request.composite) {
    composite.push_back(util::createHasher(algorithm));
  }
  // One hasher per algorithm, kept across parts and reset before each part.
  std::map<std::string, std::unique_ptr<util::Hasher>> partHashers;
  std::vector<int64_t> sizes;
  std::vector<std::string> etags;
  std::map<std::string, uint64_t> joined;  // running full-object CRCs
  // Where the next part begins in the output: parts of 5, 5 and 2 bytes start at 0, 5 and 10, and
  // the object ends up 12 bytes long.
  int64_t offset = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    PartFacts& part = facts[i];
    auto in = openBeneath(dir->get(), part.name, O_RDONLY);
    if (!in) {
      return std::unexpected(errorFromErrno(in.error().code, "assemble: part " + part.name));
    }
    std::vector<util::Hasher*> feed;
    // These hashers are not reset between parts, since they run over the whole object.
    for (FullDigest& digest : full) {
      if (digest.hasher) {
        feed.push_back(digest.hasher.get());
      }
    }
    for (const std::string& algorithm : perPart[i]) {
      auto& hasher = partHashers[algorithm];
      if (!hasher) {
        hasher = util::createHasher(algorithm);
      }
      hasher->reset();
      feed.push_back(hasher.get());
    }
    // Without hashers the part is copied in the kernel (extents cloned where possible).
    auto copied = copyFileBytes(
        FileCopy{in->get(), 0, out->get(), assembly.path_, offset, -1, buffer, feed, {}});
    if (!copied) {
      return std::unexpected(withContext(copied.error(), "assemble: part " + part.name));
    }
    // The number of bytes copied replaces the size seen in the first pass, so the offsets, the
    // part record and the CRC joining agree with what was written.
    part.size = *copied;
    // Computed digests join the stored ones, so the steps below need not care where a value came
    // from.
    for (const std::string& algorithm : perPart[i]) {
      part.stored[algorithm] = util::getHashSumBase64(*partHashers[algorithm]);
    }
    // The client's value is compared with the digest the part stored, or with the one just
    // computed if it stored none.
    for (const auto& [algorithm, expected] : parts[i].checksums) {
      const std::string& found = part.stored[util::toLower(algorithm)];
      if (!found.empty() && found != expected) {
        return std::unexpected(Error{EBADMSG, "Invalid " + util::toUpper(algorithm) +
                                                  " part checksum: expected \"" + expected +
                                                  "\", found: \"" + found + "\""});
      }
    }
    // A composite checksum runs over the parts' decoded digest bytes in part order, not over their
    // base64 text.
    for (size_t c = 0; c < composite.size(); ++c) {
      if (auto bytes = util::decodeBase64Standard(part.stored[request.composite[c]])) {
        composite[c]->update(*bytes);
      }
    }
    for (const FullDigest& digest : full) {
      if (digest.joinAs) {
        // The dereference relies on the earlier loop, which kept joinAs only if every part's
        // stored CRC decodes.
        const uint64_t crc = *crcValue(part.stored[digest.algorithm], *digest.joinAs);
        // The first part's CRC seeds the running value; each later one is combined using that
        // later part's length.
        auto [it, first] = joined.try_emplace(digest.algorithm, crc);
        if (!first) {
          it->second =
              util::crcCombine(*digest.joinAs, it->second, crc, static_cast<uint64_t>(part.size));
        }
      }
    }
    sizes.push_back(part.size);
    etags.push_back(part.etag);
    offset += part.size;
  }
  assembly.size_ = offset;

  assembly.etag_ = multipartEtag(etags);
  // No part had a usable ETag, so 32 characters of a random key stand in for the digest, with the
  // same part-count suffix.
  if (assembly.etag_.empty()) {
    auto random = util::makeRandomKey256(lock.uploadId());
    if (!random) {
      return std::unexpected(random.error());
    }
    assembly.etag_ = random->substr(0, 32) + "-" + std::to_string(parts.size());
  }
  assembly.partRecord_ = encodePartRecord(sizes);
  for (const FullDigest& digest : full) {
    assembly.checksums_[util::toUpper(digest.algorithm)] =
        digest.hasher ? util::getHashSumBase64(*digest.hasher)
                      : crcBase64(joined[digest.algorithm], *digest.joinAs);
  }
  // The suffix is the number of parts, so a composite over three parts ends in "-3".
  for (size_t c = 0; c < composite.size(); ++c) {
    assembly.checksums_[util::toUpper(request.composite[c])] =
        util::getHashSumBase64(*composite[c]) + "-" + std::to_string(parts.size());
  }
  // If both kinds were requested, or neither, the type stays empty and any "checksum-type" from
  // the caller's record is erased below.
  if (!full.empty() && composite.empty()) {
    assembly.checksumType_ = "FULL_OBJECT";
  } else if (full.empty() && !composite.empty()) {
    assembly.checksumType_ = "COMPOSITE";
  }

  // Starts from the caller's record; the keys set below overwrite entries of the same name.
  util::Json meta = request.meta.is_object() ? request.meta : util::Json::object();
  meta["etag"] = assembly.etag_;
  meta[std::string(kPartRecordKey)] = assembly.partRecord_;
  // queryCompletedUpload looks for this entry to match an object with the upload that made it.
  meta[std::string(kUploadIdKey)] = lock.uploadId();
  for (const auto& [algorithm, value] : assembly.checksums_) {
    meta[metaKey(algorithm)] = value;
  }
  if (assembly.checksumType_.empty()) {
    meta.erase("checksum-type");
  } else {
    meta["checksum-type"] = assembly.checksumType_;
  }
  // Remembers the optional keys added here, so that they can be dropped again if the record proves
  // too large.
  std::vector<std::string> partChecksumKeys;
  for (const auto& [algorithm, value] : assembly.checksums_) {
    const std::string lower = util::toLower(algorithm);
    std::string list;
    bool whole = true;
    // Builds one comma-separated list in part order, such as "a,b,c". If a part has no value the
    // whole list is left out, as the remaining entries would no longer line up with the part
    // numbers.
    for (const PartFacts& part : facts) {
      auto found = part.stored.find(lower);
      whole = whole && found != part.stored.end() && !found->second.empty();
      if (!whole) {
        break;
      }
      list += (list.empty() ? "" : ",") + found->second;
    }
    if (whole) {
      partChecksumKeys.push_back(std::string(kPartChecksumsKeyPrefix) + lower);
      meta[partChecksumKeys.back()] = std::move(list);
    }
  }
  auto written = writeJsonMetaFd(out->get(), assembly.path_, meta);
  // The parts' checksums are extra: a file system that holds only small records (ext4 keeps
  // one block of them) takes the object without them.
  if (!written && !partChecksumKeys.empty() &&
      (written.error().code == ENOSPC || written.error().code == E2BIG)) {
    for (const std::string& key : partChecksumKeys) {
      meta.erase(key);
    }
    written = writeJsonMetaFd(out->get(), assembly.path_, meta);
  }
  if (!written) {
    return std::unexpected(withContext(written.error(), "assemble"));
  }
  // Flushed only after the record is written, so bytes and metadata are both synced before place
  // can make the file visible as an object.
  if (auto synced = syncFd(out->get(), assembly.path_); !synced) {
    return std::unexpected(withContext(synced.error(), "assemble"));
  }
  assembly.meta_ = std::move(meta);
  return assembly;
}

// Answers whether the object now at key came from the given upload. If another write has since
// replaced it, the ids differ and the result is ENOENT, as for an upload that never completed.
Result<FileMetadata> queryCompletedUpload(std::string_view bucketMount, std::string_view key,
                                          std::string_view uploadId) {
  auto object = openObject(bucketMount, key, O_RDONLY);
  if (!object) {
    return std::unexpected(object.error());
  }
  auto meta = getFileMetadata(object->file.get(), &object->info, object->path, key);
  if (!meta) {
    return std::unexpected(meta.error());
  }
  auto it = meta->props.find(std::string(kUploadIdKey));
  // An empty id is refused outright, so it cannot match an object whose stored id is empty.
  if (uploadId.empty() || it == meta->props.end() || it->second != uploadId) {
    return std::unexpected(
        Error{ENOENT, "upload " + std::string(uploadId) + ": no object completed from it"});
  }
  return meta;
}

}  // namespace hollin::store
