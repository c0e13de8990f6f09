// Multipart uploads in progress: CreateMultipartUpload, ListParts, AbortMultipartUpload and
// ListMultipartUploads. The upload folders, their records and locks are the store's; here the
// requests' values, the answers and their failures. Each call runs on its request's task.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "s3/answers/s3_errors.h"
#include "s3/answers/s3_xml.h"
#include "s3/object_key.h"
#include "s3/ops/acl.h"
#include "s3/ops/multipart_values.h"
#include "s3/ops/object_metadata.h"
#include "s3/ops/operations.h"
#include "s3/ops/tag_sets.h"
#include "s3/request_values.h"
#include "s3/s3_time.h"
#include "s3/url_encoding.h"
#include "store/datasets.h"
#include "store/multipart_files.h"
#include "store/multipart_listing.h"
#include "store/object_paths.h"
#include "util/format.h"
#include "util/secure_random.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

// The write's result is dropped, so a failed write neither stops the document nor changes the
// status the operation returns.
void writeText(ServerWriter& out, std::string_view text) {
  (void)out.write(std::span<const char>(text.data(), text.size()));
}

// Converts the store's file time to the resolution of TimePoint before formatting. The text can be
// empty, and both callers then leave the whole element out instead of writing an empty date.
std::string timeText(store::FileTime time) {
  return maybeFormatS3Time(std::chrono::time_point_cast<TimePoint::duration>(time));
}

// Empty upload folders that completions and aborts leave are removed beside the request that
// creates the next upload; one sweep at a time is enough for the whole server.
void sweepEmptyUploadFolders(const std::string& bucketMount) {
  // One flag serves every bucket. exchange returns the old value, so of several requests arriving
  // together only the one that turned it from false to true goes on; the others return at once,
  // and their buckets are not queued for later.
  static std::atomic<bool> running{false};
  if (running.exchange(true)) {
    return;
  }
  // The mount path is captured by value because the detached thread can outlive the request that
  // owns the string. The flag is static and needs no capture. It is cleared only after the removal
  // returns, which keeps a second sweep from starting beside this one.
  std::thread([bucketMount] {
    store::removeEmptyUploadFolders(bucketMount);
    running = false;
  }).detach();
}

}  // namespace

// The request's values are all checked before createMultipartPath, so a refused request leaves no
// upload folder behind. The answer is written last, because a failure can no longer be reported
// once the document has begun.
S3Status s3CreateMultipartUpload(const S3Call& call) {
  auto mount = resolveUploadBucket(call);
  if (!mount) {
    return std::unexpected(mount.error());
  }
  // The resource is set on the helper's error here, as for the key and tag checks below, so that
  // the failure names the bucket and key.
  if (auto sized = validateS3MetadataSize(call.request); !sized) {
    sized.error().resource = uploadResource(call);
    return sized;
  }
  // A key the store cannot hold would only fail at completion, after every part was sent.
  if (auto valid = validateS3ObjectKey(call.key, store::KeyUse::Write, "validateObjectKey");
      !valid) {
    valid.error().resource = uploadResource(call);
    return valid;
  }
  // The object's tags, checked now rather than after every part was sent; the completed
  // object takes them from the upload's record.
  auto tags = requestedObjectTags(call.request);
  // Two levels: the outer value fails when the tags are refused, the inner one is empty when there
  // are none to set. Only the first ends the request.
  if (!tags) {
    tags.error().resource = uploadResource(call);
    return std::unexpected(std::move(tags.error()));
  }
  auto uploadId = util::makeRandomKey256(std::string(call.bucket) + std::string(call.key));
  if (!uploadId) {
    return s3Fail(S3ErrorCode::InternalError, uploadId.error().message, "makeRandomKey256",
                  uploadResource(call));
  }
  store::UploadRecord record;
  record.bucket = std::string(call.bucket);
  record.object = std::string(call.key);
  getS3Metadata(call.request, record.meta);
  // Adds the announced checksum values that the metadata filter leaves out. The response headers
  // further down read "checksum-type" back from this same record, so this must come before them.
  addAnnouncedChecksums(call.request, record.meta);
  if (*tags) {
    setTagsOfRecord(record.meta, **tags);
  }
  if (auto created = store::createMultipartPath(*mount, *uploadId, record); !created) {
    S3Error failure =
        s3ErrorFromStore(created.error(), "createMultipartPath", S3ErrorCode::InternalError);
    failure.resource = uploadResource(call);
    return std::unexpected(std::move(failure));
  }
  sweepEmptyUploadFolders(*mount);

  // The client gets back what the record holds, not the raw request: an "x-amz-checksum-type" of
  // FULL_OBJECT is kept as "checksum-type" and returned under its header name. Headers must be set
  // before the XML begins, since HTTP sends them ahead of the body.
  const std::string algorithm = util::jsonString(record.meta, "checksum-algorithm");
  if (!algorithm.empty()) {
    call.out.headers().set("x-amz-checksum-algorithm", algorithm);
  }
  const std::string type = util::jsonString(record.meta, "checksum-type");
  if (!type.empty()) {
    call.out.headers().set("x-amz-checksum-type", type);
  }
  beginS3SuccessfulXml(call.larder, call.out, call.request);
  writeText(call.out, "<InitiateMultipartUploadResult>");
  writeXmlTagString(call.out, "Bucket", call.bucket);
  writeXmlTagString(call.out, "Key", call.key);
  writeXmlTagString(call.out, "UploadId", *uploadId);
  writeText(call.out, "</InitiateMultipartUploadResult>");
  return {};
}

S3Status s3ListParts(const S3Call& call) {
  auto mount = resolveUploadBucket(call);
  if (!mount) {
    return std::unexpected(mount.error());
  }
  const QueryMap& query = call.request.query;
  // Without the parameter the page holds up to 1000 parts; the marker below falls back to 0, which
  // lies before part 1 and so starts at the beginning.
  auto maxParts = validateS3ItemCount(query.first("max-parts"), 1000, "ListParts", "MaxParts");
  if (!maxParts) {
    return s3Fail(S3ErrorCode::InvalidArgument, maxParts.error().message, "validateS3ItemCount",
                  uploadResource(call));
  }
  auto marker =
      validateS3ItemCount(query.first("part-number-marker"), 0, "ListParts", "PartNumberMarker");
  if (!marker) {
    return s3Fail(S3ErrorCode::InvalidArgument, marker.error().message, "validateS3ItemCount",
                  uploadResource(call));
  }
  // The last step that can fail. Everything after it only formats the listing, so no error has to
  // be reported in the middle of a document.
  auto listing = store::listUploadParts(*mount, call.uploadId, *marker, *maxParts);
  if (!listing) {
    return std::unexpected(uploadFailure(call, listing.error(), "listUploadParts"));
  }
  // No prologue and no content headers: the document is the parts and their paging.
  writeText(call.out, "<ListPartsResult>");
  writeXmlTagString(call.out, "Bucket", call.bucket);
  writeXmlTagString(call.out, "Key", call.key);
  writeXmlTagString(call.out, "UploadId", call.uploadId);
  // Initiator and owner are both the calling account; neither is read from the upload's record.
  writeOwnerElement(call.out, call.account, "Initiator");
  writeOwnerElement(call.out, call.account);
  writeXmlTagString(call.out, "StorageClass", "STANDARD");
  for (const store::UploadPart& part : listing->parts) {
    writeText(call.out, "\n<Part>");
    writeXmlTagInteger(call.out, "PartNumber", part.number);
    // The listing holds the ETag bare, and the quotes S3 clients expect are added here.
    writeXmlTagString(call.out, "ETag", "\"" + part.etag + "\"");
    writeXmlTagInteger(call.out, "Size", part.size);
    if (const std::string modified = timeText(part.lastModified); !modified.empty()) {
      writeXmlTagString(call.out, "LastModified", modified);
    }
    // Each checksum's name is used unchanged as the XML element name.
    for (const auto& [name, value] : part.checksums) {
      writeXmlTagString(call.out, name, value);
    }
    writeText(call.out, "</Part>");
  }
  writeXmlTagInteger(call.out, "PartNumberMarker", *marker);
  writeXmlTagInteger(call.out, "MaxParts", *maxParts);
  writeXmlTagString(call.out, "IsTruncated", listing->truncated ? "true" : "false");
  // The client sends this value back as part-number-marker to get the next page, so it appears
  // only when there is one.
  if (listing->truncated) {
    writeXmlTagInteger(call.out, "NextPartNumberMarker", listing->nextMarker);
  }
  writeText(call.out, "</ListPartsResult>");
  return {};
}

S3Status s3AbortMultipartUpload(const S3Call& call) {
  auto mount = resolveUploadBucket(call);
  if (!mount) {
    return std::unexpected(mount.error());
  }
  // The lambda fills this by reference and the result is read right after the call, so runBlocking
  // has to have finished the work when it returns.
  Status aborted;
  // A completion of the same upload holds it while it copies: wait off the I/O threads.
  runBlocking(call.request, [&] { aborted = store::abortMultipartUpload(*mount, call.uploadId); });
  if (!aborted) {
    return std::unexpected(uploadFailure(call, aborted.error(), "abortMultipartUpload"));
  }
  call.out.writeHeader(204);
  return {};
}

S3Status s3ListMultipartUploads(const S3Call& call) {
  auto mount = resolveUploadBucket(call);
  if (!mount) {
    return std::unexpected(mount.error());
  }
  const QueryMap& query = call.request.query;
  // The value is compared without regard to case. Anything other than "url" is not refused; the
  // names are then written without URL encoding.
  const bool urlEncode = util::toLower(query.first("encoding-type")) == "url";
  store::UploadListQuery page;
  // The store gets the values as the query map gives them. URL encoding is applied only to the
  // answer, through echo, and must not leak into the matching of prefix or marker.
  page.delimiter = query.first("delimiter");
  page.prefix = query.first("prefix");
  page.keyMarker = query.first("key-marker");
  page.uploadIdMarker = query.first("upload-id-marker");
  auto maxUploads =
      validateS3ItemCount(query.first("max-uploads"), 1000, "ListMultipartUploads", "MaxUploads");
  if (!maxUploads) {
    // This operation concerns a whole bucket, so its failures name "/bucket" and not an upload's
    // resource.
    return s3Fail(S3ErrorCode::InvalidArgument, maxUploads.error().message, "validateS3ItemCount",
                  "/" + std::string(call.bucket));
  }
  page.maxUploads = *maxUploads;
  auto listing = store::listMultipartUploads(*mount, page);
  if (!listing) {
    return s3Fail(S3ErrorCode::InternalError, listing.error().message, "listMultipartUploads",
                  "/" + std::string(call.bucket));
  }
  // Used for keys, prefixes, the delimiter and key markers, which may hold characters that XML 1.0
  // cannot carry. Upload ids are written without it.
  auto echo = [&](const std::string& text) {
    return urlEncode ? encodeUrlString(text, false) : text;
  };
  beginS3SuccessfulXml(call.larder, call.out, call.request);
  writeText(call.out, "<ListMultipartUploadsResult>");
  for (const store::MultiUpload& upload : listing->uploads) {
    writeText(call.out, "\n<Upload>");
    writeXmlTagString(call.out, "Key", echo(upload.key));
    writeXmlTagString(call.out, "UploadId", upload.uploadId);
    writeOwnerElement(call.out, call.account, "Initiator");
    writeOwnerElement(call.out, call.account);
    if (const std::string initiated = timeText(upload.initiated); !initiated.empty()) {
      writeXmlTagString(call.out, "Initiated", initiated);
    }
    writeXmlTagString(call.out, "StorageClass", "STANDARD");
    writeText(call.out, "</Upload>");
  }
  for (const std::string& prefix : listing->commonPrefixes) {
    writeText(call.out, "\n<CommonPrefixes>");
    writeXmlTagString(call.out, "Prefix", echo(prefix));
    writeText(call.out, "</CommonPrefixes>");
  }
  if (urlEncode) {
    writeXmlTagString(call.out, "EncodingType", "url");
  }
  writeXmlTagString(call.out, "Bucket", call.bucket);
  writeXmlTagString(call.out, "Delimiter", echo(page.delimiter));
  writeXmlTagString(call.out, "Prefix", echo(page.prefix));
  writeXmlTagString(call.out, "KeyMarker", echo(page.keyMarker));
  writeXmlTagString(call.out, "UploadIdMarker", page.uploadIdMarker);
  writeXmlTagInteger(call.out, "MaxUploads", page.maxUploads);
  writeXmlTagString(call.out, "IsTruncated", listing->truncated ? "true" : "false");
  // Both markers are needed to resume, because one key can have several uploads in progress and a
  // page may end between two of them.
  if (listing->truncated) {
    writeXmlTagString(call.out, "NextKeyMarker", echo(listing->nextKeyMarker));
    writeXmlTagString(call.out, "NextUploadIdMarker", listing->nextUploadIdMarker);
  }
  writeText(call.out, "</ListMultipartUploadsResult>");
  return {};
}

}  // namespace hollin::s3
