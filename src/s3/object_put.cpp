// PutObject (files and folder objects) and appends, behind the one PUT entry that also
// receives copies, renames and multipart parts.
#include "s3/object_put.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "s3/body_checksums.h"
#include "s3/object_metadata.h"
#include "s3/put_conditions.h"
#include "s3/s3_errors.h"
#include "s3/server_log.h"
#include "store/copy_stream.h"
#include "store/datasets.h"
#include "store/fs_ops.h"
#include "store/metadata_xattr.h"
#include "store/object_paths.h"
#include "store/paths.h"
#include "store/staging_file.h"
#include "util/digest.h"
#include "util/format.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

using WriteResult = std::expected<void, WriteFailure>;

// index picks the row of the error answer and step names the failing call; answerFailure() later
// hands both to writeS3Error().
std::unexpected<WriteFailure> failWrite(Error err, int index, std::string_view step) {
  return std::unexpected(WriteFailure{std::move(err), index, step});
}

// The row a body error carries, or fallback when it carries none of the body rows.
int bodyErrorRow(const Error& err, int fallback) {
  // The code field can also hold an errno value, so only the rows listed here are taken over; any
  // other code yields the caller's fallback.
  switch (err.code) {
    case kS3InvalidRequest:
    case kS3InvalidSecurity:
    case kS3BadDigest:
    case kS3IncompleteBody:
    case kS3XAmzContentSHA256Mismatch:
      return err.code;
    default:
      return fallback;
  }
}

// A failed copy: a body that could not be read is incomplete unless the reader said more.
std::unexpected<WriteFailure> failCopy(const Error& err, std::string_view step) {
  // The start of the message tells a failed read from a failed write, which is why putFolder()
  // puts "read error: " in front before it calls this. A failed write is answered as
  // InvalidRequest whatever its code.
  const bool readFailed = err.message.starts_with("read error");
  return failWrite(err, readFailed ? bodyErrorRow(err, kS3IncompleteBody) : kS3InvalidRequest,
                   step);
}

// The header may be repeated and each value may be a list, so "gzip, Chunked" counts as well.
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
  // An algorithm already set on the stream wins; the headers are then not searched.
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
    // These names share the prefix but describe a checksum instead of carrying one.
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
  // Stays null for md5; other names are handed to createHasher().
  std::unique_ptr<util::Hasher> digest;
  if (algorithm != "md5") {
    digest = util::createHasher(algorithm);
  }
  stream.dataHasher = Hasher{std::move(algorithm), std::move(expected), std::move(digest)};
}

// Returns the body length that the callers give to copyStream(). The order matters:
// wrapS3InputStream() must have set up the stream before the checksum check looks at its hasher,
// and both must come before the first read so that the hash covers the whole body.
Result<int64_t> wrapBody(const S3Call& call, HashingInputStream& stream) {
  auto expected = wrapS3InputStream(call.larder, call.account, call.request, call.size, "", stream,
                                    call.signing);
  if (expected) {
    checkUnannouncedChecksum(call.request, stream);
  }
  return expected;
}

// Step 1 of a folder write: the body must be empty, whatever its framing.
WriteResult putFolder(const S3Call& call, const std::string& bucketMount) {
  const auto noContent = [] {
    return failWrite(Error{0, "Folder uploads must not have content"}, kS3InvalidRequest,
                     "s3PutObject");
  };
  HashingInputStream stream;
  auto expected = wrapBody(call, stream);
  if (!expected) {
    return failWrite(expected.error(), bodyErrorRow(expected.error(), kS3BadDigest),
                     "wrapS3InputStream");
  }
  // With a dechunker, call.size may be above 0 for an empty body because the framing takes bytes
  // too, so the declared size counts only without one.
  if (*expected > 0 || (!stream.dechunker && call.size > 0)) {
    return noContent();
  }
  // The lengths above may not reveal content when the body's size is unknown, so one byte is asked
  // for; getting it proves that the body is not empty.
  char probe = 0;
  auto got = stream.read(std::span<char>(&probe, 1));
  if (!got) {
    return failCopy(Error{got.error().code, "read error: " + got.error().message}, "readBody");
  }
  if (*got > 0) {
    return noContent();
  }
  // Runs before the folder is created, so a body that fails at its end leaves no folder behind.
  if (auto finished = stream.finish(); !finished) {
    return failWrite(finished.error(), bodyErrorRow(finished.error(), kS3InvalidRequest),
                     "readBody");
  }
  // A folder recognised by its content type may come without the slash: "photos" is stored as
  // "photos/".
  std::string key(call.key);
  if (!key.ends_with('/')) {
    key += '/';
  }
  // Passed for each folder, whereas putFile() sets a condition only when one of the two match
  // headers is present.
  store::PutCondition condition = [&call](const std::string& path) {
    return validatePutEtag(&call.request, path, true);
  };
  auto placed = store::createObjectFrom(bucketMount, key, "", condition);
  if (!placed) {
    return failWrite(placed.error().error, placed.error().s3Index, "createObjectFrom");
  }
  return {};
}

// The stored ETag of an appended object: derived from the old one and the appended bytes,
// so that it changes with the content without reading the whole object again.
std::string appendedEtag(std::string_view oldEtag, const HashingInputStream& stream,
                         int64_t offset) {
  // Hashes one text made of three parts, such as "aa:100:bb" for old ETag aa, offset 100 and bb as
  // the hash of the new bytes. The stream must be read to its end first, or bb would cover only a
  // part.
  auto digest = util::createHasher("md5");
  digest->update(oldEtag);
  digest->update(util::formatText(":%d:", offset));
  digest->update(util::getHashSumHex(*stream.etagHasher.hasher));
  return util::getHashSumHex(*digest);
}

// Step 3: appends the body at offset (above 0) to the existing object. A failure cuts the
// file back to its old size, so the object stays as it was.
WriteResult appendObject(const S3Call& call, const std::string& bucketMount, int64_t offset) {
  // An empty body changes nothing, so this succeeds before the object is opened or the offset
  // compared.
  if (call.size == 0) {
    return {};
  }
  // O_APPEND sends each write to the end of the file, so the offset is only compared and never
  // used for seeking.
  auto opened = store::openObject(bucketMount, call.key, O_RDWR | O_APPEND);
  if (!opened) {
    return failWrite(opened.error(), kS3NoSuchKey, "openObject");
  }
  const int64_t size = opened->info.st_size;
  // With 500 bytes stored only offset 500 is accepted: 400 would overlap the old content and 600
  // would leave a gap.
  if (offset != size) {
    return failWrite(
        Error{0, util::formatText("Write offset %d did not match object size %d", offset, size)},
        kS3InvalidArgument, "s3PutObject");
  }
  HashingInputStream stream;
  auto expected = wrapBody(call, stream);
  // Nothing has been written yet, so this return needs no restore().
  if (!expected) {
    return failWrite(expected.error(), bodyErrorRow(expected.error(), kS3BadDigest),
                     "wrapS3InputStream");
  }
  const int fd = opened->file.get();
  const std::string& path = opened->path;
  // Cuts back to the size seen at opening, and tries again when a signal interrupts the call. The
  // caller then reports the error that led here.
  const auto restore = [&] {
    while (::ftruncate(fd, size) != 0 && errno == EINTR) {
    }
  };
  util::PooledBuffer buffer = call.larder.bufferPool.borrow();
  store::FdWriter writer(fd, path);
  store::CopyOutcome copied = store::copyStream(writer, stream, buffer.span(), *expected);
  if (!copied.status) {
    restore();
    return failCopy(copied.status.error(), "writeFileContents");
  }
  // The new bytes are already in the object when the stream gives its final verdict, so a failed
  // check has to cut them off again.
  if (auto finished = stream.finish(); !finished) {
    restore();
    return failWrite(finished.error(), bodyErrorRow(finished.error(), kS3InvalidRequest),
                     "writeFileContents");
  }
  // Checksums of the old content no longer describe the object; the ETag moves on with it.
  util::Json meta = util::Json::object();
  // Without readable old metadata the set starts empty and receives only the new ETag.
  if (auto old = store::readJsonMetaFd(fd, path)) {
    meta = std::move(*old);
  }
  // erase() returns the following iterator, so the loop advances by itself only when it keeps an
  // entry.
  for (auto it = meta.begin(); it != meta.end();) {
    const std::string key = util::toLower(it.key());
    it = key.starts_with("checksum") ? meta.erase(it) : std::next(it);
  }
  meta["etag"] = appendedEtag(util::jsonString(meta, "etag"), stream, offset);
  if (auto written = store::writeJsonMetaFd(fd, path, meta); !written) {
    restore();
    return failWrite(written.error(), kS3InternalError, "saveS3Metadata");
  }
  if (auto synced = store::syncFd(fd, path); !synced) {
    return failWrite(synced.error(), kS3InvalidRequest, "writeFileContents");
  }
  return {};
}

// Steps 4 to 8 for a file object.
WriteResult putFile(const S3Call& call, const std::string& bucketMount) {
  // The body goes to a staging file, and the object's key is involved only in commit(). Each
  // failure before that leaves an existing object under the key as it was.
  auto staging = store::StagingFile::create(bucketMount);
  if (!staging) {
    return failWrite(staging.error(), kS3InvalidRequest, "createStagingFile");
  }
  HashingInputStream stream;
  auto expected = wrapBody(call, stream);
  if (!expected) {
    return failWrite(expected.error(), bodyErrorRow(expected.error(), kS3BadDigest),
                     "wrapS3InputStream");
  }
  {
    // The inner block ends the buffer's life once the copy is done, so it is not held through the
    // metadata and commit steps.
    util::PooledBuffer buffer = call.larder.bufferPool.borrow();
    store::FdWriter writer(staging->fd(), staging->path());
    store::CopyOutcome copied = store::copyStream(writer, stream, buffer.span(), *expected);
    if (!copied.status) {
      return failCopy(copied.status.error(), "writeFileContents");
    }
  }
  // Must precede the metadata and the commit: a body that fails its final check may not become the
  // object.
  if (auto finished = stream.finish(); !finished) {
    return failWrite(finished.error(), bodyErrorRow(finished.error(), kS3InvalidRequest),
                     "writeFileContents");
  }

  BodyDigests digests;
  digests.stream = &stream;
  // Taken from the stream because call.size may be negative for a chunked transfer, or include
  // framing.
  digests.contentLength = stream.bytesDelivered();
  // Without an expected sum both checksum fields stay empty, and the answer below then carries no
  // checksum headers.
  if (!stream.dataHasher.expectedSum.empty()) {
    // The stream has compared it already; what is stored and answered is what was computed.
    digests.checksumAlgorithm = util::toLower(stream.dataHasher.algorithm);
    digests.checksumBase64 = calculateInputStreamHash(stream);
  }
  // Written to the staging file before the commit, so the object does not appear under its key
  // without its metadata.
  auto meta = saveS3Metadata(call.request, digests, staging->fd(), staging->path());
  if (!meta) {
    Error err = meta.error();
    // Both codes can mean that the attributes do not fit, which the client can cure by sending
    // less; other codes are answered as an internal error.
    if (err.code == ENOSPC || err.code == E2BIG) {
      err = withContext(std::move(err),
                        "Your metadata headers exceed the maximum allowed metadata size");
      return failWrite(std::move(err), kS3InvalidArgument, "saveS3Metadata");
    }
    return failWrite(std::move(err), kS3InternalError, "saveS3Metadata");
  }

  // Stays empty for an unconditional PUT. Otherwise commit() receives the check, so that it can
  // run at placing time instead of before the upload.
  store::PutCondition condition;
  if (call.request.headers.contains("if-match") || call.request.headers.contains("if-none-match")) {
    condition = [&call](const std::string& path) {
      return validatePutEtag(&call.request, path, false);
    };
  }
  auto placed = staging->commit(bucketMount, call.key, condition);
  if (!placed) {
    return failWrite(placed.error().error, placed.error().s3Index, "createObjectFrom");
  }

  // Set only after the commit, so a failed upload does not announce an ETag or checksum. The
  // status is left to the writer.
  HeaderMap& headers = call.out.Header();
  if (!digests.checksumBase64.empty()) {
    headers.set(std::string(kXAmzChecksumPrefix) + digests.checksumAlgorithm,
                digests.checksumBase64);
    headers.set("x-amz-checksum-type", "FULL_OBJECT");
  }
  // The ETag is stored bare and quoted only for the header.
  if (std::string etag = util::jsonString(*meta, "etag"); !etag.empty()) {
    headers.set("ETag", "\"" + etag + "\"");
  }
  return {};
}

// Names the bucket alone when the bucket is what is missing or the request has no key.
std::string resourceOf(const S3Call& call, int index) {
  if (index == kS3NoSuchBucket || call.key.empty()) {
    return "/" + std::string(call.bucket);
  }
  return store::cleanPath("/" + std::string(call.bucket) + "/" + std::string(call.key));
}

void answerFailure(const S3Call& call, std::string_view operation, const WriteFailure& failure) {
  // A row of 0 means that the failing step chose none.
  int index = failure.s3Index == 0 ? kS3InvalidArgument : failure.s3Index;
  // A permission error can come from different steps, so it is recognised by the end of its
  // message and overrides the row chosen there. This must happen before resourceOf(), which
  // depends on the row.
  if (util::toLower(util::trimSpace(failure.error.message)).ends_with("permission denied")) {
    index = kS3AccessDenied;
  }
  writeS3Error(call.larder, &call.account, call.out, call.request, index, operation, failure.step,
               resourceOf(call, index), &failure.error);
}

}  // namespace

std::expected<void, WriteFailure> uploadS3Object(const S3Call& call, const std::string& bucketMount,
                                                 bool isFolder) {
  // A body of unknown length is read to its end only when it is framed (a chunked
  // transfer); storing nothing while answering success would lose the upload.
  if (call.size < 0 && !(call.request.body != nullptr && listsChunked(call.request))) {
    return failWrite(Error{0, "You must provide the Content-Length HTTP header."},
                     kS3MissingContentLength, "s3PutObject");
  }
  // Branches off before the metadata size and write offset checks, so neither applies to folders.
  if (isFolder) {
    return putFolder(call, bucketMount);
  }
  // Refuses oversized metadata before a file is created or the body is read.
  if (auto sized = validateS3MetadataSize(call.request); !sized) {
    return failWrite(sized.error(), kS3InvalidArgument, "getS3Metadata");
  }
  if (call.request.headers.contains(kXAmzWriteOffsetBytes)) {
    const std::string_view text = call.request.headers.get(kXAmzWriteOffsetBytes);
    auto offset = util::parseInteger(text);
    if (!offset) {
      return failWrite(
          Error{0, util::formatText("Invalid %s value %q", kXAmzWriteOffsetBytes, text)},
          kS3InvalidArgument, "s3PutObject");
    }
    // Offset 0 goes on to putFile() and writes the object as a whole, like a request without the
    // header.
    if (*offset > 0) {
      return appendObject(call, bucketMount, *offset);
    }
  }
  return putFile(call, bucketMount);
}

void s3UploadMaybeMulti(const S3Call& call) {
  // Either sign is enough: a key ending in a slash, or the directory content type on a key without
  // one.
  const bool isFolder =
      call.key.ends_with('/') ||
      util::equalsIgnoreCase(call.request.headers.get("content-type"), "application/x-directory");
  logServerMessage(call.larder, &call.account, "s3UploadMaybeMulti", "", log::kDebug, log::kDebug,
                   log::LogMessage::format("put object %q", call.key));
  const bool isCopy = !call.request.headers.get("x-amz-copy-source").empty();
  // A copy source wins when both headers are sent, and an empty header counts as absent.
  const bool isRename = !isCopy && !call.request.headers.get("x-amz-rename-source").empty();

  // Looked up before the kinds of PUT part ways, so each of them answers a missing bucket alike.
  auto mount = store::getAccountMountPoint(call.larder, call.account.access, call.bucket);
  if (!mount) {
    const Error& err = mount.error();
    writeS3Error(call.larder, &call.account, call.out, call.request, kS3NoSuchBucket,
                 "s3UploadMaybeMulti", "getAccountMountPoint", "/" + std::string(call.bucket),
                 &err);
    return;
  }
  const bool hasUpload = !call.uploadId.empty();
  // Has to come before the plain rename branch, which would otherwise take the request and ignore
  // its upload id.
  if (isRename && hasUpload) {
    const Error err{0, "RenameObject does not allow renaming multipart parts"};
    writeS3Error(call.larder, &call.account, call.out, call.request, kS3InvalidRequest,
                 "s3RenameObject", "s3UploadMaybeMulti", resourceOf(call, kS3InvalidRequest), &err);
    return;
  }
  if (isCopy) {
    answerNotImplemented(call, hasUpload ? "s3UploadPartCopy" : "s3CopyObject");
    return;
  }
  if (isRename) {
    answerNotImplemented(call, "s3RenameObject");
    return;
  }
  if (hasUpload) {
    answerNotImplemented(call, "s3UploadPart");
    return;
  }
  // Only a plain PUT or an append gets here. uploadS3Object() returns its failures without
  // answering, so this is the one place that turns them into a response.
  if (auto stored = uploadS3Object(call, *mount, isFolder); !stored) {
    answerFailure(call, "s3PutObject", stored.error());
  }
}

}  // namespace hollin::s3
