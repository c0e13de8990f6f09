// GetObjectAttributes: an object's ETag, checksums, parts, storage class and size in one
// document. The parts come from the part-size record, read lazily and bounded, so a damaged
// or hostile record costs one pass over its text and lists no parts. Runs on the request's
// task.
#include <fcntl.h>
#include <map>
#include <string>
#include <vector>

#include "s3/answers/s3_errors.h"
#include "s3/answers/s3_xml.h"
#include "s3/object_key.h"
#include "s3/ops/operations.h"
#include "s3/request_values.h"
#include "store/datasets.h"
#include "store/file_metadata.h"
#include "store/object_paths.h"
#include "store/part_record.h"
#include "store/paths.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

// The write's result is dropped: a connection lost midway does not change the status that is
// returned.
void writeText(ServerWriter& out, std::string_view text) {
  (void)out.write(std::span<const char>(text.data(), text.size()));
}

// The attributes the client asked for. When none is set, any() lets the operation skip reading the
// metadata altogether.
struct Requested {
  bool etag = false;
  bool checksum = false;
  bool objectParts = false;
  bool storageClass = false;
  bool objectSize = false;
  bool any() const { return etag || checksum || objectParts || storageClass || objectSize; }
};

// Looks for each name anywhere in the lowercased value, so one header can carry several:
// "ETag,ObjectSize" sets etag and objectSize. The flags are combined with |=, so repeated headers
// add up. Unknown names are ignored without an error.
Requested requestedAttributes(const Request& request) {
  Requested wanted;
  for (const auto& value : request.headers.values("x-amz-object-attributes")) {
    const std::string lower = util::toLower(value);
    wanted.etag |= lower.find("etag") != std::string::npos;
    wanted.checksum |= lower.find("checksum") != std::string::npos;
    wanted.objectParts |= lower.find("objectparts") != std::string::npos;
    wanted.storageClass |= lower.find("storageclass") != std::string::npos;
    wanted.objectSize |= lower.find("objectsize") != std::string::npos;
  }
  return wanted;
}

// The parts' checksums the object keeps, by element name ("ChecksumCRC32").
struct PartChecksums {
  std::string element;
  // A cursor with a position: each next() gives the value for the following part, so it has to
  // advance in step with the parts.
  store::PartChecksumCursor values;
};

// The map is sorted, so keys sharing the prefix lie side by side: lower_bound finds the first and
// the loop ends at the first key without it. The rest of the key is put in capitals, so a suffix
// "crc32" becomes the element "ChecksumCRC32".
std::vector<PartChecksums> partChecksums(const std::map<std::string, std::string>& props) {
  std::vector<PartChecksums> found;
  const std::string prefix(store::kPartChecksumsKeyPrefix);
  for (auto it = props.lower_bound(prefix); it != props.end() && it->first.starts_with(prefix);
       ++it) {
    found.push_back({"Checksum" + util::toUpper(it->first.substr(prefix.size())),
                     store::PartChecksumCursor(it->second)});
  }
  return found;
}

// The contents of ObjectParts: the parts after the marker, at most maxParts, each with the
// checksums kept for it, and the paging.
void writeS3ObjectPartsAttributes(ServerWriter& out, const store::PartRecordView& record,
                                  std::vector<PartChecksums> checksums, int64_t maxParts,
                                  int64_t marker) {
  const int64_t count = record.partCount();
  int64_t written = 0;
  for (const store::PartSpan& part : record) {
    std::vector<std::string_view> values;
    // Every cursor advances for every part, even one the marker skips. With a marker of 2, the
    // values of parts 1 and 2 are read and discarded so that part 3 gets the third. Moving this
    // below the marker test would attach checksums to the wrong parts.
    for (PartChecksums& list : checksums) {
      values.push_back(list.values.next());
    }
    if (part.number <= marker) {
      continue;
    }
    // Tested before writing, so a limit of 0 lists no part.
    if (written == maxParts) {
      break;
    }
    writeText(out, "\n<Part>");
    writeXmlTagInteger(out, "PartNumber", part.number);
    writeXmlTagInteger(out, "Size", part.size);
    for (size_t i = 0; i < checksums.size(); ++i) {
      // A part without a value for this checksum gets no element, while its other checksums are
      // still written.
      if (!values[i].empty()) {
        writeXmlTagString(out, checksums[i].element, values[i]);
      }
    }
    writeText(out, "</Part>");
    ++written;
  }
  // The arithmetic takes part numbers as running from 1 to count. With 10 parts, marker 4 and
  // limit 3, parts 5 to 7 are written, 3 < 6 means truncated, and the next marker is 7. From
  // marker 7 the test is 3 < 3, so that page is the last. A marker past the end makes the
  // difference negative and gives an empty, untruncated page.
  const bool truncated = maxParts < count - marker;
  writeXmlTagString(out, "IsTruncated", truncated ? "true" : "false");
  if (truncated) {
    writeXmlTagInteger(out, "NextPartNumberMarker", marker + maxParts);
  }
  if (marker > 0) {
    writeXmlTagInteger(out, "PartNumberMarker", marker);
  }
  writeXmlTagInteger(out, "MaxParts", maxParts);
  writeXmlTagInteger(out, "PartsCount", count);
}

}  // namespace

// Bucket, key, object and paging values are checked in that order, so a missing object is
// NoSuchKey even when the paging headers are malformed. All of it happens before the first byte of
// the document, while an error can still be answered.
S3Status s3GetObjectAttributes(const S3Call& call) {
  auto mount = store::getAccountMountPoint(call.larder, call.account.access, call.bucket);
  if (!mount) {
    return s3Fail(S3ErrorCode::NoSuchBucket, mount.error().message, "getAccountMountPoint",
                  "/" + std::string(call.bucket));
  }
  const std::string resource = "/" + std::string(call.bucket) + "/" + std::string(call.key);
  if (auto valid = validateS3ObjectKey(call.key, store::KeyUse::Lookup, "s3GetObjectAttributes");
      !valid) {
    valid.error().resource = resource;
    return valid;
  }
  auto object = store::openObject(*mount, call.key, O_RDONLY | O_CLOEXEC);
  if (!object) {
    return s3Fail(S3ErrorCode::NoSuchKey, object.error().message, "openObject", resource);
  }
  const HeaderMap& headers = call.request.headers;
  // Here the paging values come from headers, not from the query. They are checked even if
  // ObjectParts was not requested, so a bad value fails the request either way.
  auto maxParts =
      validateS3ItemCount(headers.get("x-amz-max-parts"), 1000, "ListParts", "MaxParts");
  if (!maxParts) {
    return s3Fail(S3ErrorCode::InvalidArgument, maxParts.error().message, "validateS3ItemCount",
                  resource);
  }
  auto marker = validateS3ItemCount(headers.get("x-amz-part-number-marker"), 0, "ListParts",
                                    "PartNumberMarker");
  if (!marker) {
    return s3Fail(S3ErrorCode::InvalidArgument, marker.error().message, "validateS3ItemCount",
                  resource);
  }
  const Requested wanted = requestedAttributes(call.request);

  beginS3SuccessfulXml(call.larder, call.out, call.request);
  writeText(call.out, "<GetObjectAttributesResponse>");
  // A request that names no known attribute still succeeds, with an empty response element.
  if (wanted.any()) {
    // From here nothing fails: missing metadata leaves the elements empty.
    store::FileMetadata meta;
    if (auto read =
            store::getFileMetadata(object->file.get(), &object->info, object->path, call.key)) {
      meta = std::move(*read);
    }
    if (wanted.etag) {
      // Unlike in the part and upload listings' usual S3 form, the ETag is written here without
      // its quotes.
      writeXmlTagString(call.out, "ETag", util::trimQuotes(meta.etag));
    }
    if (wanted.checksum) {
      writeText(call.out, "\n<Checksum>");
      if (auto type = meta.props.find("checksum-type");
          type != meta.props.end() && !type->second.empty()) {
        writeXmlTagString(call.out, "ChecksumType", type->second);
      }
      // The match is case-sensitive: properties such as "ChecksumCRC32" are copied under their own
      // name, while "checksum-type", already written above, is not repeated.
      for (const auto& [name, value] : meta.props) {
        if (name.starts_with("Checksum")) {
          writeXmlTagString(call.out, name, value);
        }
      }
      writeText(call.out, "</Checksum>");
    }
    // An object that was not made of parts (or whose record cannot be split) has none to list.
    auto record = meta.props.find(std::string(store::kPartRecordKey));
    // Without a record the view is built over empty text. The count test below then leaves out the
    // whole ObjectParts element, not just its parts.
    const store::PartRecordView parts(
        record == meta.props.end() ? std::string_view() : std::string_view(record->second),
        meta.fileSize);
    if (wanted.objectParts && parts.partCount() > 0) {
      writeText(call.out, "\n<ObjectParts>");
      writeS3ObjectPartsAttributes(call.out, parts, partChecksums(meta.props), *maxParts, *marker);
      writeText(call.out, "</ObjectParts>");
    }
    if (wanted.storageClass) {
      writeXmlTagString(call.out, "StorageClass", "STANDARD");
    }
    if (wanted.objectSize) {
      writeXmlTagInteger(call.out, "ObjectSize", meta.fileSize);
    }
  }
  writeText(call.out, "</GetObjectAttributesResponse>");
  return {};
}

}  // namespace hollin::s3
