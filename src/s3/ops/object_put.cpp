// PutObject (files and folder objects) and appends, behind the one PUT entry that also
// receives copies, renames and multipart parts.
#include "s3/ops/object_put.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "s3/answers/s3_errors.h"
#include "s3/answers/server_log.h"
#include "s3/body/body_checksums.h"
#include "s3/object_key.h"
#include "s3/ops/object_metadata.h"
#include "s3/ops/object_writes.h"
#include "s3/ops/put_conditions.h"
#include "s3/ops/tag_sets.h"
#include "s3/request_values.h"
#include "store/copy_stream.h"
#include "store/datasets.h"
#include "store/fs_ops.h"
#include "store/metadata_xattr.h"
#include "store/multipart_files.h"
#include "store/object_paths.h"
#include "store/part_record.h"
#include "store/paths.h"
#include "store/staging_file.h"
#include "util/digest.h"
#include "util/format.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

// A failed copy of the body: the body's own failure when it was the reader's, else the
// writer's store failure.
std::unexpected<S3Error> copyFailure(const store::CopyOutcome& copied,
                                     const HashingInputStream& stream, std::string step) {
  if (copied.readFailed) {
    return s3Fail(stream.failure().code, copied.status.error().message, std::move(step));
  }
  return storeFailure(copied.status.error(), S3ErrorCode::InvalidRequest, std::move(step));
}

// A body step's failure, logged under the write step that met it.
std::unexpected<S3Error> bodyFailure(S3Error failure, std::string step) {
  failure.step = std::move(step);
  return std::unexpected(std::move(failure));
}

bool listsChunked(const Request& request) {
  for (const auto& value : request.headers.values("transfer-encoding")) {
    for (const auto& token : util::split(value, ",")) {
      if (util::equalsIgnoreCase(util::trimSpace(token), "chunked")) {
        return true;
      }
    }
  }
  return false;
}

// A client may send x-amz-checksum-ALG without naming the algorithm separately; such a value
// is stored and answered later, so it is checked like an announced one.
void checkUnannouncedChecksum(const Request& request, HashingInputStream& stream) {
  if (!stream.dataHasher.algorithm.empty()) {
    return;
  }
  std::string algorithm;
  std::string expected;
  for (const auto& [name, value] : request.headers.entries()) {
    const std::string lower = util::toLower(name);
    if (!lower.starts_with(kXAmzChecksumPrefix)) {
      continue;
    }
    std::string candidate = lower.substr(kXAmzChecksumPrefix.size());
    if (candidate == "type" || candidate == "algorithm" || candidate == "mode") {
      continue;
    }
    if (!algorithm.empty()) {
      return;  // several: leave the choice to the announced algorithm
    }
    algorithm = std::move(candidate);
    expected = value;
  }
  if (algorithm.empty() || expected.empty()) {
    return;
  }
  std::unique_ptr<util::Hasher> digest;
  if (algorithm != "md5") {
    digest = util::createHasher(algorithm);
  }
  stream.dataHasher = Hasher{std::move(algorithm), std::move(expected), std::move(digest)};
}

S3Result<int64_t> wrapBody(const S3Call& call, HashingInputStream& stream) {
  auto expected = wrapS3InputStream(call.larder, call.account, call.request, call.size, "", stream,
                                    call.signing);
  if (expected) {
    checkUnannouncedChecksum(call.request, stream);
  }
  return expected;
}

// A folder write: the body must be empty, whatever its framing.
S3Status putFolder(const S3Call& call, const std::string& bucketMount) {
  const auto noContent = [] {
    return s3Fail(S3ErrorCode::InvalidRequest, "Folder uploads must not have content",
                  "s3PutObject");
  };
  // A folder object is a directory and carries no record to keep tags in.
  auto tags = requestedObjectTags(call.request);
  if (!tags) {
    return std::unexpected(std::move(tags.error()));
  }
  if (*tags && !(*tags)->empty()) {
    return s3Fail(S3ErrorCode::InvalidRequest, "A folder object cannot carry tags", "s3PutObject");
  }
  HashingInputStream stream;
  auto expected = wrapBody(call, stream);
  if (!expected) {
    return bodyFailure(expected.error(), "wrapS3InputStream");
  }
  if (*expected > 0 || (!stream.dechunker && call.size > 0)) {
    return noContent();
  }
  char probe = 0;
  auto got = stream.read(std::span<char>(&probe, 1));
  if (!got) {
    return s3Fail(stream.failure().code, "read error: " + got.error().message, "readBody");
  }
  if (*got > 0) {
    return noContent();
  }
  if (auto finished = stream.finish(); !finished) {
    return bodyFailure(finished.error(), "readBody");
  }
  std::string key(call.key);
  if (!key.ends_with('/')) {
    key += '/';
  }
  std::optional<S3Error> conditionFailure;
  auto placed = store::createObjectFrom(bucketMount, key, "",
                                        makePutCondition(call.request, true, conditionFailure));
  if (!placed) {
    return std::unexpected(placementFailure(placed.error(), conditionFailure));
  }
  return {};
}

// The stored ETag of an appended object: derived from the old one and the appended bytes,
// so that it changes with the content without reading the whole object again.
std::string appendedEtag(std::string_view oldEtag, const HashingInputStream& stream,
                         int64_t offset) {
  auto digest = util::createHasher("md5");
  digest->update(oldEtag);
  digest->update(util::formatText(":%d:", offset));
  digest->update(util::getHashSumHex(*stream.etagHasher.hasher));
  return util::getHashSumHex(*digest);
}

// Appends the body at offset (above 0) to the existing object. A failure cuts the file
// back to its old size, so the object stays as it was.
S3Status appendObject(const S3Call& call, const std::string& bucketMount, int64_t offset) {
  if (call.size == 0) {
    return {};
  }
  auto opened = store::openObject(bucketMount, call.key, O_RDWR | O_APPEND);
  if (!opened) {
    return storeFailure(opened.error(), S3ErrorCode::NoSuchKey, "openObject");
  }
  const int64_t size = opened->info.st_size;
  if (offset != size) {
    return s3Fail(S3ErrorCode::InvalidArgument,
                  util::formatText("Write offset %d did not match object size %d", offset, size),
                  "s3PutObject");
  }
  HashingInputStream stream;
  auto expected = wrapBody(call, stream);
  if (!expected) {
    return bodyFailure(expected.error(), "wrapS3InputStream");
  }
  const int fd = opened->file.get();
  const std::string& path = opened->path;
  const auto restore = [&] {
    while (::ftruncate(fd, size) != 0 && errno == EINTR) {
    }
  };
  util::PooledBuffer buffer = call.larder.bufferPool.borrow();
  store::FdWriter writer(fd, path);
  store::CopyOutcome copied = store::copyStream(writer, stream, buffer.span(), *expected);
  if (!copied.status) {
    restore();
    return copyFailure(copied, stream, "writeFileContents");
  }
  if (auto finished = stream.finish(); !finished) {
    restore();
    return bodyFailure(finished.error(), "writeFileContents");
  }
  // Checksums of the old content no longer describe the object; the ETag moves on with it.
  // The rest of the record (its tags, say) stays as the record's other rewriters left it.
  Status written;
  runBlocking(call.request, [&] {
    written = store::rewriteJsonMetaFd(fd, path, [&](util::Json& meta) {
      for (auto it = meta.begin(); it != meta.end();) {
        const std::string key = util::toLower(it.key());
        it = key.starts_with("checksum") ? meta.erase(it) : std::next(it);
      }
      meta["etag"] = appendedEtag(util::jsonString(meta, "etag"), stream, offset);
      return Status{};
    });
  });
  if (!written) {
    restore();
    return storeFailure(written.error(), S3ErrorCode::InvalidArgument, "saveS3Metadata");
  }
  if (auto synced = store::syncFd(fd, path); !synced) {
    return storeFailure(synced.error(), S3ErrorCode::InvalidRequest, "writeFileContents");
  }
  return {};
}

// A file object or a multipart upload's part (partNumber above 0): stage the body, check it,
// write its metadata record, place it.
S3Status putFile(const S3Call& call, const std::string& bucketMount, int64_t partNumber) {
  // The tags asked for are checked before a byte of the body is read; a part has none.
  TagSet tags;
  if (partNumber == 0) {
    auto requested = requestedObjectTags(call.request);
    if (!requested) {
      return std::unexpected(std::move(requested.error()));
    }
    tags = requested->value_or(TagSet{});
  }
  auto staging = store::StagingFile::create(bucketMount);
  if (!staging) {
    return stagingFailure(staging.error(), S3ErrorCode::InvalidRequest);
  }
  HashingInputStream stream;
  auto expected = wrapBody(call, stream);
  if (!expected) {
    return bodyFailure(expected.error(), "wrapS3InputStream");
  }
  {
    util::PooledBuffer buffer = call.larder.bufferPool.borrow();
    store::FdWriter writer(staging->fd(), staging->path());
    writer.startWritebackEarly();
    // The digests of one half of the buffer run beside the receiving into the other and the
    // writing; they read the buffer, so they end before it goes back.
    stream.digestBeside(call.request.blocking);
    store::CopyOutcome copied = store::copyStream(writer, stream, buffer.span(), *expected, {},
                                                  store::BufferUse::HalvesInTurn);
    stream.settleDigests();
    if (!copied.status) {
      return copyFailure(copied, stream, "writeFileContents");
    }
  }
  if (auto finished = stream.finish(); !finished) {
    return bodyFailure(finished.error(), "writeFileContents");
  }

  BodyDigests digests;
  digests.stream = &stream;
  digests.contentLength = stream.bytesDelivered();
  if (!stream.dataHasher.expectedSum.empty()) {
    // The stream has compared it already; what is stored and answered is what was computed.
    digests.checksumAlgorithm = util::toLower(stream.dataHasher.algorithm);
    digests.checksumBase64 = calculateInputStreamHash(stream);
  }
  auto meta = saveS3Metadata(call.request, digests, tags, staging->fd(), staging->path());
  if (!meta) {
    Error err = meta.error();
    // An attribute the file system cannot hold is the request's metadata being too large.
    if (err.code == ENOSPC || err.code == E2BIG) {
      return s3Fail(S3ErrorCode::InvalidArgument,
                    withContext(std::move(err),
                                "Your metadata headers exceed the maximum allowed metadata size")
                        .message,
                    "saveS3Metadata");
    }
    return storeFailure(err, S3ErrorCode::InvalidArgument, "saveS3Metadata");
  }

  if (partNumber > 0) {
    Status placed;
    // A completion or abort of the upload holds it while it works: wait off the I/O threads.
    runBlocking(call.request,
                [&] { placed = staging->commitPart(bucketMount, call.uploadId, partNumber); });
    if (!placed) {
      return storeFailure(
          placed.error(),
          placed.error().code == ENOENT ? S3ErrorCode::NoSuchUpload : S3ErrorCode::InvalidArgument,
          "placeUploadPart");
    }
  } else {
    std::optional<S3Error> conditionFailure;
    Result<std::string> placed;
    // The flushes wait on the disk: off the I/O threads, many at once, so the file system
    // can commit concurrent uploads together.
    runBlocking(call.request, [&] {
      placed = staging->commit(bucketMount, call.key,
                               makePutCondition(call.request, false, conditionFailure));
    });
    if (!placed) {
      return std::unexpected(placementFailure(placed.error(), conditionFailure));
    }
  }

  HeaderMap& headers = call.out.headers();
  if (!digests.checksumBase64.empty()) {
    headers.set(std::string(kXAmzChecksumPrefix) + digests.checksumAlgorithm,
                digests.checksumBase64);
    headers.set("x-amz-checksum-type", "FULL_OBJECT");
  }
  if (std::string etag = util::jsonString(*meta, "etag"); !etag.empty()) {
    headers.set("ETag", "\"" + etag + "\"");
  }
  return {};
}

}  // namespace

S3Result<int64_t> validateS3UploadPart(const QueryMap& query, std::string_view bucketMount,
                                       std::string_view uploadId, bool isFolder) {
  if (isFolder) {
    return s3Fail(S3ErrorCode::InvalidArgument,
                  "Folder uploads are not compatible with multipart uploads", "s3UploadPart");
  }
  const std::string text = query.first("partNumber");
  if (text.empty()) {
    return s3Fail(S3ErrorCode::InvalidArgument, "partNumber was missing in multipart request",
                  "s3UploadPart");
  }
  if (uploadId.find('_') != std::string_view::npos) {
    return s3Fail(S3ErrorCode::InvalidArgument, "uploadId must not contain an underscore",
                  "s3UploadPart");
  }
  if (!store::validateUploadId(uploadId)) {
    return s3Fail(S3ErrorCode::NoSuchUpload, util::formatText("unknown upload \"%s\"", uploadId),
                  "s3UploadPart");
  }
  auto number = util::parseDecimal(text);
  if (!number) {
    return s3Fail(S3ErrorCode::InvalidArgument, "partNumber was not a number", "s3UploadPart");
  }
  if (!store::validatePartNumber(*number)) {
    return s3Fail(S3ErrorCode::InvalidArgument,
                  util::formatText("partNumber must be between 1 and %d", store::kMaxUploadParts),
                  "s3UploadPart");
  }
  if (auto open = store::queryUploadExists(bucketMount, uploadId); !open) {
    return std::unexpected(
        s3ErrorFromStore(open.error(), "queryUploadExists", S3ErrorCode::NoSuchUpload));
  }
  return *number;
}

S3Status uploadS3Object(const S3Call& call, const std::string& bucketMount, bool isFolder,
                        int64_t partNumber) {
  // A body of unknown length is read to its end only when it is framed (a chunked
  // transfer); storing nothing while answering success would lose the upload.
  if (call.size < 0 && !(call.request.body != nullptr && listsChunked(call.request))) {
    return s3Fail(S3ErrorCode::MissingContentLength,
                  "You must provide the Content-Length HTTP header.", "s3PutObject");
  }
  if (isFolder) {
    return putFolder(call, bucketMount);
  }
  if (auto sized = validateS3MetadataSize(call.request); !sized) {
    return sized;
  }
  if (call.request.headers.contains(kXAmzWriteOffsetBytes)) {
    const std::string_view text = call.request.headers.get(kXAmzWriteOffsetBytes);
    auto offset = util::parseInteger(text);
    if (!offset) {
      return s3Fail(S3ErrorCode::InvalidArgument,
                    util::formatText("Invalid %s value \"%s\"", kXAmzWriteOffsetBytes, text),
                    "s3PutObject");
    }
    if (*offset > 0 && partNumber == 0) {
      return appendObject(call, bucketMount, *offset);
    }
  }
  return putFile(call, bucketMount, partNumber);
}

S3Status uploadS3ObjectOfUnknownLength(const S3Call& call, const std::string& bucketMount) {
  S3Status stored = validateS3ObjectKey(call.key, store::KeyUse::Write, "s3PutObject");
  if (stored && call.key.ends_with('/')) {
    stored = putFolder(call, bucketMount);
  } else if (stored && (stored = validateS3MetadataSize(call.request))) {
    stored = putFile(call, bucketMount, 0);
  }
  if (!stored) {
    return std::unexpected(answeredWriteFailure(call, std::move(stored.error())));
  }
  return {};
}

S3Status s3PutObject(const S3Call& call) {
  auto mount = openWriteTarget(call, "s3PutObject");
  if (!mount) {
    return std::unexpected(std::move(mount.error()));
  }
  if (auto stored = uploadS3Object(call, *mount, writesFolder(call)); !stored) {
    return std::unexpected(answeredWriteFailure(call, std::move(stored.error())));
  }
  return {};
}

S3Status s3UploadPart(const S3Call& call) {
  auto mount = openWriteTarget(call, "s3UploadPart");
  if (!mount) {
    return std::unexpected(std::move(mount.error()));
  }
  auto part = validateS3UploadPart(call.request.query, *mount, call.uploadId, writesFolder(call));
  if (!part) {
    part.error().resource = writeResource(call, part.error().code);
    return std::unexpected(std::move(part.error()));
  }
  if (auto stored = uploadS3Object(call, *mount, false, *part); !stored) {
    return std::unexpected(answeredWriteFailure(call, std::move(stored.error())));
  }
  return {};
}

}  // namespace hollin::s3
