// Copies and renames of objects. The store does the file work (kernel copies, staging,
// placement, removal); here the request is read, the source checked, the destination's
// metadata record made and the answer written.
#include "s3/ops/object_copy.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <vector>

#include "s3/answers/s3_xml.h"
#include "s3/object_key.h"
#include "s3/ops/object_conditions.h"
#include "s3/ops/object_metadata.h"
#include "s3/ops/object_put.h"
#include "s3/ops/object_writes.h"
#include "s3/ops/put_conditions.h"
#include "s3/ops/tag_sets.h"
#include "s3/request_values.h"
#include "s3/s3_time.h"
#include "store/datasets.h"
#include "store/file_copy.h"
#include "store/file_metadata.h"
#include "store/fs_ops.h"
#include "store/metadata_xattr.h"
#include "store/multipart_files.h"
#include "store/object_files.h"
#include "store/object_paths.h"
#include "store/part_record.h"
#include "store/paths.h"
#include "store/staging_file.h"
#include "util/digest.h"
#include "util/format.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

constexpr std::string_view kVersionQuery = "versionId=";

void writeText(ServerWriter& out, std::string_view text) {
  (void)out.write(std::span<const char>(text.data(), text.size()));
}

// A copy stopped because its client left: nobody is there to read an answer, so the failure
// is only logged.
std::unexpected<S3Error> abandonedCopy(const Error& err) {
  S3Error failure = s3Error(S3ErrorCode::InvalidRequest, err.message, "copyStream");
  failure.answered = true;
  return std::unexpected(std::move(failure));
}

bool isReplace(const Request& request) {
  return util::equalsIgnoreCase(request.headers.get("x-amz-metadata-directive"), "replace");
}

// The destination's tags as x-amz-tagging-directive chooses them: with REPLACE those of
// x-amz-tagging (none without it); with COPY, the default, nothing here, as the source's
// tags go with it.
S3Result<std::optional<TagSet>> replacedTags(const Request& request) {
  const std::string_view directive = request.headers.get("x-amz-tagging-directive");
  if (directive.empty() || util::equalsIgnoreCase(directive, "copy")) {
    return std::optional<TagSet>();
  }
  if (!util::equalsIgnoreCase(directive, "replace")) {
    return s3Fail(S3ErrorCode::InvalidArgument, "Unknown tagging directive.", "s3CopyObject");
  }
  auto tags = requestedObjectTags(request);
  if (!tags) {
    return std::unexpected(std::move(tags.error()));
  }
  return std::optional<TagSet>(tags->value_or(TagSet{}));
}

// Two keys that name one object of one bucket (a/../b and b do).
bool sameObject(std::string_view mount, std::string_view a, std::string_view b) {
  auto first = store::buildObjectPath(mount, a);
  auto second = store::buildObjectPath(mount, b);
  return first && second && first->relKey == second->relKey;
}

// The record of a copy's destination. What describes the source's bytes as a whole (its
// checksums, part sizes) is only kept for a copy of all of them; the upload an object was
// completed from never travels. With COPY the source's record stands and the request only
// adds what it lacks; with REPLACE the request's headers replace it. The tags are the source's
// unless newTags replaces them, whatever the metadata directive.
util::Json destinationRecord(const Request& request, const util::Json& source, bool wholeObject,
                             bool replace, const std::string& etag,
                             const std::optional<TagSet>& newTags) {
  util::Json record = replace || !source.is_object() ? util::Json::object() : source;
  record.erase(std::string(store::kUploadIdKey));
  if (!wholeObject) {
    record.erase(std::string(store::kPartRecordKey));
    for (auto it = record.begin(); it != record.end();) {
      const bool describesWhole = util::toLower(it.key()).starts_with("checksum") ||
                                  it.key().starts_with(store::kPartChecksumsKeyPrefix);
      it = describesWhole ? record.erase(it) : std::next(it);
    }
  }
  util::Json fromRequest = util::Json::object();
  getS3Metadata(request, fromRequest);
  for (const auto& [key, value] : fromRequest.items()) {
    if (replace || !record.contains(key)) {
      record[key] = value;
    }
  }
  record["etag"] = etag;
  const std::string tagsKey(kTagsRecordKey);
  record.erase(tagsKey);
  if (newTags) {
    setTagsOfRecord(record, *newTags);
  } else if (source.is_object() && source.contains(tagsKey)) {
    record[tagsKey] = source[tagsKey];
  }
  return record;
}

std::unexpected<S3Error> metadataFailure(const Error& err) {
  // An attribute the file system cannot hold is the request's metadata being too large.
  if (err.code == ENOSPC || err.code == E2BIG) {
    return s3Fail(
        S3ErrorCode::InvalidArgument,
        withContext(err, "Your metadata headers exceed the maximum allowed metadata size").message,
        "saveS3Metadata");
  }
  return storeFailure(err, S3ErrorCode::InvalidArgument, "saveS3Metadata");
}

// The bytes a copy takes. A read may cut a last byte beyond the object to its end; a copy
// would then store fewer bytes than asked for while answering success, so it is refused. A
// range that is well formed but reaches past the source is InvalidRange (416), as S3 answers
// it; a malformed one is InvalidArgument.
S3Result<ByteRange> copyRange(std::string_view header, int64_t size) {
  const auto refuse = [&](const Error& err) {
    const bool wellFormed =
        static_cast<bool>(getHttpByteRange(header, std::numeric_limits<int64_t>::max()));
    return s3Fail(wellFormed ? S3ErrorCode::InvalidRange : S3ErrorCode::InvalidArgument,
                  err.message, "getHttpByteRange");
  };
  auto range = getHttpByteRange(header, size);
  if (!range) {
    return refuse(range.error());
  }
  const size_t dash = header.find('-');
  if (dash != std::string_view::npos && dash + 1 < header.size() &&
      header.substr(0, dash) != "bytes=") {
    if (auto last = util::parseDecimal(header.substr(dash + 1)); last && *last >= size) {
      return refuse(Error{EINVAL, util::formatText("Invalid range size %d (object size: %d)",
                                                   *last - range->offset + 1, size)});
    }
  }
  return *range;
}

struct CopyResult {
  std::string etag;
  store::FileTime lastModified{};
};

struct OpenedSource {
  store::OpenedObject object;
  util::Json meta = util::Json::object();
  std::string etag;
};

// The source object of a copy or rename, its record and its ETag; opened for writing only
// when its own record is to be rewritten.
S3Result<OpenedSource> openSource(const std::string& mount, std::string_view key,
                                  int flags = O_RDONLY) {
  auto opened = store::openObject(mount, key, flags);
  if (!opened) {
    return storeFailure(opened.error(), S3ErrorCode::NoSuchKey, "openObject");
  }
  OpenedSource source{std::move(*opened), util::Json::object(), ""};
  if (auto meta = store::readJsonMetaFd(source.object.file.get(), source.object.path)) {
    source.meta = std::move(*meta);
  }
  source.etag = std::string(util::trimQuotes(util::jsonString(source.meta, "etag")));
  return source;
}

// The metadata of the object itself replaced (a copy onto itself with REPLACE); its bytes
// stay, and its modification time becomes now, as for any change. The record is rewritten
// from what it holds at that moment, so a tag change that came in between is kept.
S3Result<CopyResult> replaceMetadataInPlace(const S3Call& call, OpenedSource& source,
                                            std::span<char> buffer,
                                            const std::optional<TagSet>& newTags) {
  const int fd = source.object.file.get();
  std::string etag = source.etag;
  if (etag.empty()) {
    auto md5 = util::createHasher("md5");
    util::Hasher* hashers[] = {md5.get()};
    auto hashed = store::hashFileBytes(fd, 0, source.object.info.st_size, buffer, hashers,
                                       call.request.clientGone);
    if (!hashed) {
      return hashed.error().code == ECONNABORTED
                 ? abandonedCopy(hashed.error())
                 : storeFailure(hashed.error(), S3ErrorCode::InvalidRequest, "copyStream");
    }
    etag = util::getHashSumHex(*md5);
  }
  auto written = store::rewriteJsonMetaFd(fd, source.object.path, [&](util::Json& record) {
    record = destinationRecord(call.request, record, true, true, etag, newTags);
    return Status{};
  });
  if (!written) {
    return metadataFailure(written.error());
  }
  (void)::futimens(fd, nullptr);
  CopyResult result{etag, store::FileTime{}};
  if (auto info = store::statFd(fd, source.object.path)) {
    result.lastModified = store::modificationTime(*info);
  }
  return result;
}

// The source's bytes in the range, copied into a staging file of the destination bucket that
// gets the destination's record and is then placed at the key or the upload's part.
S3Result<CopyResult> copyS3ObjectImpl(const S3Call& call, const std::string& bucketMount,
                                      const CopySource& from, int64_t partNumber,
                                      const std::optional<TagSet>& newTags) {
  if (auto valid = validateBucketName(from.bucket); !valid) {
    return s3Fail(S3ErrorCode::NoSuchBucket, valid.error().message, "getAccountMountPoint",
                  "/" + from.bucket);
  }
  auto sourceMount = store::getAccountMountPoint(call.larder, call.account.access, from.bucket);
  if (!sourceMount) {
    return s3Fail(S3ErrorCode::NoSuchBucket, sourceMount.error().message, "getAccountMountPoint",
                  "/" + from.bucket);
  }
  const bool replace = isReplace(call.request);
  const bool ontoItself =
      partNumber == 0 && from.bucket == call.bucket && sameObject(*sourceMount, from.key, call.key);
  auto source = openSource(*sourceMount, from.key, ontoItself && replace ? O_RDWR : O_RDONLY);
  if (!source) {
    return std::unexpected(source.error());
  }
  const int64_t size = source->object.info.st_size;
  const std::string_view rangeHeader = call.request.headers.get("x-amz-copy-source-range");
  auto range = copyRange(rangeHeader, size);
  if (!range) {
    return std::unexpected(std::move(range.error()));
  }
  const store::FileTime modified = store::modificationTime(source->object.info);
  if (auto passed = validateGetEtag(
          &call.request, nullptr, [&] { return source->etag; }, [&] { return modified; },
          "x-amz-copy-source-");
      !passed) {
    // A copy has no cached body to keep: every failed source condition is 412.
    return s3Fail(S3ErrorCode::PreconditionFailed, passed.error().message, "validateGetEtag");
  }

  util::PooledBuffer buffer = call.larder.bufferPool.borrow();
  const bool ranged = !rangeHeader.empty();
  if (ontoItself) {
    if (!replace) {
      return s3Fail(S3ErrorCode::InvalidRequest, "Source and destination must have different paths",
                    "s3CopyObject");
    }
    if (!ranged) {
      S3Result<CopyResult> replaced;
      runBlocking(call.request, [&] {
        replaced = replaceMetadataInPlace(call, *source, buffer.span(), newTags);
      });
      return replaced;
    }
  }

  // A piece of the source, or a part, has an ETag of its own: the MD5 of its bytes.
  const bool needsMd5 = ranged || partNumber > 0 || source->etag.empty();
  auto md5 = util::createHasher("md5");
  std::vector<util::Hasher*> hashers;
  if (needsMd5) {
    hashers.push_back(md5.get());
  }
  S3Result<CopyResult> outcome;
  runBlocking(call.request, [&] {
    auto staging = store::StagingFile::create(bucketMount);
    if (!staging) {
      outcome = stagingFailure(staging.error(), S3ErrorCode::InvalidArgument);
      return;
    }
    auto copied = store::copyFileBytes(
        store::FileCopy{source->object.file.get(), range->offset, staging->fd(), staging->path(), 0,
                        range->length, buffer.span(), hashers, call.request.clientGone});
    if (!copied) {
      outcome = copied.error().code == ECONNABORTED
                    ? abandonedCopy(copied.error())
                    : storeFailure(copied.error(), S3ErrorCode::InvalidRequest, "copyStream");
      return;
    }
    if (*copied != range->length) {
      outcome = s3Fail(
          S3ErrorCode::InvalidRequest,
          util::formatText("read error: source ended after %d of %d bytes", *copied, range->length),
          "copyStream");
      return;
    }
    CopyResult result;
    result.etag = needsMd5 ? util::getHashSumHex(*md5) : source->etag;
    util::Json record = partNumber > 0 ? util::Json{{"etag", result.etag}}
                                       : destinationRecord(call.request, source->meta, !ranged,
                                                           replace, result.etag, newTags);
    if (auto written = staging->setMetadata(record); !written) {
      outcome = metadataFailure(written.error());
      return;
    }
    if (auto info = store::statFd(staging->fd(), staging->path())) {
      result.lastModified = store::modificationTime(*info);
    }
    // Flushed here, so that a client leaving during the flush is still noticed below.
    if (auto synced = store::syncFd(staging->fd(), staging->path()); !synced) {
      outcome = storeFailure(synced.error(), S3ErrorCode::InternalError, "syncStagingFile");
      return;
    }
    // The last moment to notice a departed client before the destination changes.
    if (call.request.clientGone && call.request.clientGone()) {
      outcome = abandonedCopy(Error{ECONNABORTED, "copy abandoned: the requester went away"});
      return;
    }
    if (partNumber > 0) {
      auto partPath = store::getMultipartPath(bucketMount, call.uploadId, partNumber);
      if (!partPath) {
        outcome = storeFailure(partPath.error(), S3ErrorCode::NoSuchUpload, "getMultipartPath");
        return;
      }
      if (auto check = validatePutEtag(&call.request, *partPath, false); check.failure) {
        outcome = std::unexpected(std::move(*check.failure));
        return;
      }
      if (auto placed = staging->commitPart(bucketMount, call.uploadId, partNumber); !placed) {
        outcome = storeFailure(placed.error(),
                               placed.error().code == ENOENT ? S3ErrorCode::NoSuchUpload
                                                             : S3ErrorCode::InvalidArgument,
                               "placeUploadPart");
        return;
      }
    } else {
      std::optional<S3Error> conditionFailure;
      auto placed = staging->commit(bucketMount, call.key,
                                    makePutCondition(call.request, false, conditionFailure));
      if (!placed) {
        outcome = std::unexpected(placementFailure(placed.error(), conditionFailure));
        return;
      }
    }
    outcome = std::move(result);
  });
  return outcome;
}

}  // namespace

S3Result<CopySource> parseCopySource(std::string_view header) {
  std::string_view raw = header;
  // Clients name the version they mean; this store keeps exactly one, "null".
  if (const size_t mark = raw.rfind('?'); mark != std::string_view::npos) {
    const std::string_view query = raw.substr(mark + 1);
    if (query.starts_with(kVersionQuery)) {
      if (query.substr(kVersionQuery.size()) != "null") {
        return s3Fail(S3ErrorCode::InvalidArgument, "Invalid version id specified", "s3CopyObject");
      }
      raw = raw.substr(0, mark);
    }
  }
  std::string decoded = util::unescapeText(raw, true).value_or("");
  if (decoded.empty()) {
    decoded = std::string(raw);
  }
  // Taken as it is, never cleaned as a path: /b/a/../c names the key a/../c, which no bucket
  // can hold, not a/c.
  const std::string_view path =
      decoded.starts_with('/') ? std::string_view(decoded).substr(1) : std::string_view(decoded);
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == path.size()) {
    return s3Fail(S3ErrorCode::InvalidArgument,
                  util::formatText("Invalid bucket and key path \"%s\"", decoded), "s3CopyObject");
  }
  CopySource source{std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
  if (auto valid = validateS3ObjectKey(source.key, store::KeyUse::Lookup, "s3CopyObject"); !valid) {
    valid.error().resource = "/" + source.bucket + "/" + source.key;
    return std::unexpected(std::move(valid.error()));
  }
  return source;
}

namespace {

// CopyObject (partNumber 0) of the source named by "x-amz-copy-source" to call.key, or
// UploadPartCopy into that part of the open upload call.uploadId; answers the CopyObjectResult
// or CopyPartResult document.
S3Status copyObjectOrPart(const S3Call& call, const std::string& bucketMount, bool isFolder,
                          int64_t partNumber) {
  if (call.size > 0) {
    return s3Fail(S3ErrorCode::InvalidRequest, "Unexpected request body", "s3CopyObject");
  }
  auto from = parseCopySource(call.request.headers.get("x-amz-copy-source"));
  if (!from) {
    return std::unexpected(from.error());
  }
  // A folder object is a directory: it has no bytes to copy into.
  if (isFolder) {
    return s3Fail(S3ErrorCode::InvalidRequest, "A folder object cannot be the target of a copy",
                  "s3CopyObject");
  }
  if (auto sized = validateS3MetadataSize(call.request); !sized) {
    return sized;
  }
  // A part takes no tags; an object's are checked before any byte is copied.
  std::optional<TagSet> newTags;
  if (partNumber == 0) {
    auto tags = replacedTags(call.request);
    if (!tags) {
      return std::unexpected(std::move(tags.error()));
    }
    newTags = std::move(*tags);
  }
  auto copied = copyS3ObjectImpl(call, bucketMount, *from, partNumber, newTags);
  if (!copied) {
    return std::unexpected(std::move(copied.error()));
  }
  const std::string_view document = partNumber > 0 ? "CopyPartResult" : "CopyObjectResult";
  beginS3SuccessfulXml(call.larder, call.out, call.request);
  writeText(call.out, "<" + std::string(document) + ">");
  if (const std::string time = maybeFormatS3Time(
          std::chrono::time_point_cast<TimePoint::duration>(copied->lastModified));
      !time.empty()) {
    writeXmlTagString(call.out, "LastModified", time);
  }
  writeXmlTagString(call.out, "ETag", "\"" + copied->etag + "\"");
  writeText(call.out, "</" + std::string(document) + ">");
  return {};
}

// Moves the object named by "x-amz-rename-source" in the same bucket to call.key.
S3Status renameObject(const S3Call& call, const std::string& bucketMount, bool isFolder) {
  if (call.size > 0) {
    return s3Fail(S3ErrorCode::InvalidRequest, "Unexpected request body", "s3RenameObject");
  }
  const std::string_view header = call.request.headers.get("x-amz-rename-source");
  std::string sourceKey = util::unescapeText(header, true).value_or("");
  if (sourceKey.empty()) {
    sourceKey = std::string(header);
  }
  if (auto valid = validateS3ObjectKey(sourceKey, store::KeyUse::Lookup, "s3RenameObject");
      !valid) {
    return valid;
  }
  // Folder objects are directories holding other objects: moving one would move them all.
  if (isFolder || sourceKey.ends_with('/')) {
    return s3Fail(S3ErrorCode::InvalidRequest, "RenameObject does not allow renaming folders",
                  "s3RenameObject");
  }
  auto source = openSource(bucketMount, sourceKey);
  if (!source) {
    return std::unexpected(source.error());
  }
  const store::FileTime modified = store::modificationTime(source->object.info);
  if (auto passed = validateGetEtag(
          &call.request, &call.out, [&] { return source->etag; }, [&] { return modified; },
          "x-amz-rename-source-");
      !passed) {
    passed.error().step = "validateGetEtag";
    return passed;
  }
  if (sameObject(bucketMount, sourceKey, call.key)) {
    return {};
  }
  const dev_t device = source->object.info.st_dev;
  const ino_t inode = source->object.info.st_ino;
  // A second name for the source in staging is placed at the destination; the source's own
  // name goes afterwards, as a deletion of it, so an interruption never loses the object.
  auto staged = store::StagingFile::linkFrom(bucketMount, source->object.path);
  source->object.file.reset();
  if (!staged) {
    return storeFailure(staged.error(), S3ErrorCode::InvalidArgument, "createStagingFile");
  }
  std::optional<S3Error> conditionFailure;
  auto placed = staged->commit(bucketMount, call.key,
                               makePutCondition(call.request, false, conditionFailure));
  if (!placed) {
    return std::unexpected(placementFailure(placed.error(), conditionFailure));
  }
  // Only the file that was moved goes: a newer object written at the source key meanwhile
  // stays, and so do entries of the other kind.
  auto removed = store::deleteObjectImpl(
      bucketMount, sourceKey, [&](const std::string& path) -> std::optional<Error> {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode) ||
            (info.st_dev == device && info.st_ino == inode)) {
          return std::nullopt;
        }
        return Error{ECANCELED, "the source key holds a newer object"};
      });
  if (!removed && removed.error().code != ECANCELED) {
    return storeFailure(removed.error(), S3ErrorCode::InternalError, "deleteObjectImpl");
  }
  return {};
}

}  // namespace

S3Status s3CopyObject(const S3Call& call) {
  auto mount = openWriteTarget(call, "s3CopyObject");
  if (!mount) {
    return std::unexpected(std::move(mount.error()));
  }
  if (auto copied = copyObjectOrPart(call, *mount, writesFolder(call), 0); !copied) {
    return std::unexpected(answeredWriteFailure(call, std::move(copied.error())));
  }
  return {};
}

S3Status s3UploadPartCopy(const S3Call& call) {
  auto mount = openWriteTarget(call, "s3UploadPartCopy");
  if (!mount) {
    return std::unexpected(std::move(mount.error()));
  }
  auto part = validateS3UploadPart(call.request.query, *mount, call.uploadId, writesFolder(call));
  if (!part) {
    part.error().resource = writeResource(call, part.error().code);
    return std::unexpected(std::move(part.error()));
  }
  if (auto copied = copyObjectOrPart(call, *mount, false, *part); !copied) {
    return std::unexpected(answeredWriteFailure(call, std::move(copied.error())));
  }
  return {};
}

S3Status s3RenameObject(const S3Call& call) {
  auto mount = openWriteTarget(call, "s3RenameObject");
  if (!mount) {
    return std::unexpected(std::move(mount.error()));
  }
  if (!call.uploadId.empty()) {
    return s3Fail(S3ErrorCode::InvalidRequest,
                  "RenameObject does not allow renaming multipart parts", "s3RenameObject",
                  writeResource(call, S3ErrorCode::InvalidRequest));
  }
  if (auto renamed = renameObject(call, *mount, writesFolder(call)); !renamed) {
    return std::unexpected(answeredWriteFailure(call, std::move(renamed.error())));
  }
  return {};
}

}  // namespace hollin::s3
