/*
 * Answers an object read in a fixed order: open the file, judge the conditions, select a part,
 * resolve the Range inside it, set headers, write the status, send bytes. Each step before the
 * status can still return an error for the caller to answer; after it, a failure can only be
 * reported as already answered. selectSpan narrows the file to one part and the Range then narrows
 * that span, so offsets add up. Query overrides are applied before the stored headers, which skip
 * the names already overridden.
 */
#include "s3/ops/object_read.h"

#include <algorithm>
#include <fcntl.h>
#include <limits>
#include <set>

#include "log/log_level.h"
#include "s3/answers/s3_errors.h"
#include "s3/answers/server_log.h"
#include "s3/ops/object_conditions.h"
#include "s3/ops/object_metadata.h"
#include "s3/ops/tag_sets.h"
#include "s3/s3_time.h"
#include "store/datasets.h"
#include "store/file_metadata.h"
#include "store/object_paths.h"
#include "store/part_record.h"
#include "util/format.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

// Takes an unsigned char so bytes above 127 compare as large values and fail each range. The
// ranges are plain ASCII, independent of the locale.
bool isTokenChar(unsigned char c) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
}

// Ends the debug timing of the read on every way out.
class TimingMark {
 public:
  // Keeps references only, so the larder and the account must outlive the mark. Copying is deleted
  // because a second destructor would log the end twice.
  TimingMark(const Larder& larder, const accounts::LarderAccess& account)
      : larder_(larder), account_(account) {
    debugCurrentTime(larder_, &account_, "downloadImpl start");
  }
  ~TimingMark() { debugCurrentTime(larder_, &account_, "downloadImpl end"); }
  TimingMark(const TimingMark&) = delete;
  TimingMark& operator=(const TimingMark&) = delete;

 private:
  const Larder& larder_;
  const accounts::LarderAccess& account_;
};

// The file span a request selects before any Range: the whole file or one part.
struct Span {
  // Counted in bytes from the start of the object's file. A Range is resolved within this span,
  // not within the file.
  int64_t offset = 0;
  int64_t size = 0;
  int64_t partNumber = 0;  // 0: no part selected
  int64_t partCount = -1;  // -1: not a multipart object
};

// Turns partNumber and the stored part record into a byte span. An empty partNumber counts as
// absent, while text that is no number, or a number below 1, is InvalidArgument before the record
// is looked at.
S3Result<Span> selectSpan(const std::map<std::string, std::string>& props, const QueryMap& query,
                          int64_t fileSize) {
  Span span{0, fileSize, 0, -1};
  const std::string partText = query.first("partNumber");
  if (!partText.empty()) {
    auto number = util::parseDecimal(partText);
    if (!number) {
      return s3Fail(S3ErrorCode::InvalidArgument,
                    util::formatText("Invalid part number \"%s\": not a whole number", partText));
    }
    if (*number < 1) {
      return s3Fail(S3ErrorCode::InvalidArgument,
                    util::formatText("Invalid part number %d: must be at least 1", *number));
    }
    span.partNumber = *number;
  }
  auto recordIt = props.find(std::string(store::kPartRecordKey));
  // A missing record and an empty one both mean an object without parts: partNumber=1 then reads
  // the whole file, and partNumber=2 fails with InvalidPart.
  if (recordIt == props.end() || recordIt->second.empty()) {
    if (span.partNumber > 1) {
      return s3Fail(
          S3ErrorCode::InvalidPart,
          util::formatText("partNumber %d exceeds number of parts %d", span.partNumber, 0));
    }
    span.partNumber = 0;  // part 1 of a single-part object is the object
    return span;
  }
  // A record that does not fit the file would send a short body under a full length.
  const store::PartRecordView record(recordIt->second, fileSize);
  if (record.damaged()) {
    return s3Fail(S3ErrorCode::InternalError,
                  util::formatText("damaged part record \"%s\" for an object of %d bytes",
                                   recordIt->second, fileSize));
  }
  span.partCount = record.partCount();
  // With three parts, partNumber=4 stops here, so the lookup below only gets numbers from 1 to the
  // part count.
  if (span.partNumber > span.partCount) {
    return s3Fail(S3ErrorCode::InvalidPart,
                  util::formatText("partNumber %d exceeds number of parts %d", span.partNumber,
                                   span.partCount));
  }
  // No part was asked for: the span stays the whole file, but partCount is now set, so the answer
  // still carries the parts count header.
  if (span.partNumber == 0) {
    return span;
  }
  const store::PartSpan part = record.part(span.partNumber);
  span.offset = part.offset;
  span.size = part.size;
  return span;
}

// The content headers an object keeps in its record under their lower-case names.
bool isStoredContentHeader(std::string_view key) {
  return key == "content-type" || key == "content-encoding" || key == "cache-control" ||
         key == "content-disposition" || key == "content-language" || key == "expires";
}

// A read of one part still names the whole object's ETag, as S3 answers it.
void setStoredHeaders(HeaderMap& headers, const std::map<std::string, std::string>& props,
                      const std::set<std::string>& overridden, bool sendChecksums) {
  for (const auto& [rawKey, value] : props) {
    const std::string key = util::toLower(rawKey);
    // Keys are compared in lower case, the form the overridden names are kept in. Without the
    // skip, the stored value would be set after the one the query chose.
    if (overridden.contains(key) || key.starts_with(kHollinKeyPrefix)) {
      continue;
    }
    if (key == "etag") {
      std::string quoted;
      quoted.reserve(value.size() + 2);
      // Adds only the quotes that are missing: abc becomes "abc", and a value already quoted stays
      // as it is. The size test below covers an empty value, where the opening quote alone would
      // otherwise pass as the closing one.
      if (!value.starts_with('"')) {
        quoted += '"';
      }
      quoted += value;
      if (quoted.size() < 2 || !quoted.ends_with('"')) {
        quoted += '"';
      }
      headers.set("ETag", quoted);
      continue;
    }
    if (isStoredContentHeader(key)) {
      headers.set(canonicalHeaderName(key), headerValueFromStore(value));
      continue;
    }
    if (key.find("checksum") != std::string::npos && !sendChecksums) {
      continue;
    }
    constexpr std::string_view kChecksum = "checksum";
    std::string name = "x-amz-";
    // Puts in the hyphen some record keys lack: "checksumcrc32" becomes "x-amz-checksum-crc32",
    // while "checksum-type" becomes "x-amz-checksum-type" through the other branch.
    if (key.starts_with(kChecksum) && !key.starts_with("checksum-")) {
      name += kChecksum;
      name += '-';
      name += std::string_view(key).substr(kChecksum.size());
    } else {
      name += key;
    }
    headers.set(name, headerValueFromStore(value));
  }
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  for (char c : name) {
    if (!isTokenChar(static_cast<unsigned char>(c))) {
      return std::string(name);
    }
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // The next letter is raised only after a hyphen, so "x-AMZ-meta" becomes "X-Amz-Meta".
    upper = c == '-';
  }
  return out;
}

S3Status getS3ObjectImpl(Larder& larder, ResponseWriter& out, const accounts::LarderAccess& account,
                         const Request& request, const QueryMap& query, std::string_view bucketDir,
                         bool sendBody, std::string_view key) {
  TimingMark timing(larder, account);

  auto object = store::openObject(bucketDir, key, O_RDONLY | O_CLOEXEC);
  if (!object) {
    if (auto bucket = store::checkAccountMountPoint(std::string(bucketDir)); !bucket) {
      return s3Fail(S3ErrorCode::NoSuchBucket, bucket.error().message, "getAccountMountPoint");
    }
    return s3Fail(S3ErrorCode::NoSuchKey, object.error().message, "openObject");
  }
  // The file opened above also supplies the body at the end, so a write that renames a new object
  // over the key meanwhile does not change the bytes sent.
  auto meta = store::getFileMetadata(object->file.get(), &object->info, object->path, key);
  if (!meta) {
    return s3Fail(S3ErrorCode::NoSuchKey, meta.error().message, "getFileMetadata");
  }

  // Conditions come before partNumber and Range: a request that fails both reports the condition.
  // The ETag is set here because setStoredHeaders is not reached on this path.
  auto checked = validateGetEtag(
      &request, nullptr, [&] { return meta->etag; }, [&] { return meta->lastModified; }, "");
  if (!checked) {
    out.headers().set("ETag", "\"" + meta->etag + "\"");
    return checked;
  }

  auto span = selectSpan(meta->props, query, meta->fileSize);
  if (!span) {
    return std::unexpected(span.error());
  }
  const std::string_view rangeHeader = request.headers.get("Range");
  auto range = getHttpByteRange(rangeHeader, span->size);
  if (!range) {
    return s3Fail(S3ErrorCode::InvalidRange, range.error().message, "getHttpByteRange");
  }
  if (wantsDebug(&account)) {
    logServerMessage(larder, &account, "s3Get/HeadObject", "", log::kDebug, log::kDebug,
                     log::LogMessage::format("%s, %s -- offset: %d, size: %d, fileSize: %d",
                                             std::string(bucketDir), std::string(key),
                                             range->offset, range->length, span->size));
  }

  // For a part at offset 5000 of size 100, "bytes=10-19" reads 10 bytes from file offset 5010, and
  // Content-Range says "bytes 10-19/100", relative to the part.
  const int64_t fileOffset = span->offset + range->offset;
  HeaderMap& headers = out.headers();
  headers.set("Content-Length", std::to_string(range->length));
  if (!rangeHeader.empty()) {
    headers.set("Accept-Ranges", "bytes");
    headers.set("Content-Range", util::formatText("bytes %d-%d/%d", range->offset,
                                                  range->offset + range->length - 1, span->size));
  }
  const std::string lastModified =
      maybeFormatHttpTime(std::chrono::time_point_cast<TimePoint::duration>(meta->lastModified));
  if (!lastModified.empty()) {
    headers.set("Last-Modified", lastModified);
  }
  if (span->partCount >= 0) {
    headers.set("x-amz-mp-parts-count", std::to_string(span->partCount));
  }
  std::set<std::string> overridden;
  for (const auto& [name, values] : query) {
    const std::string lower = util::toLower(name);
    if (!lower.starts_with("response-") || values.empty()) {
      continue;
    }
    const std::string rest = lower.substr(std::string_view("response-").size());
    // Only the headers S3 lets a signer choose: any other name could change the answer's
    // framing (Transfer-Encoding, Connection) or its meaning.
    static constexpr std::string_view kOverridable[] = {"cache-control",    "content-disposition",
                                                        "content-encoding", "content-language",
                                                        "content-type",     "expires"};
    if (std::find(std::begin(kOverridable), std::end(kOverridable), rest) ==
        std::end(kOverridable)) {
      continue;
    }
    // The first value wins when a parameter is repeated. "response-content-type=text/plain" sets
    // Content-Type, and the lower-case name is remembered for setStoredHeaders.
    headers.set(canonicalHeaderName(rest), values.front());
    overridden.insert(rest);
  }
  // Stored checksums cover the whole object, so a partial read must not carry them. For a 100-byte
  // object, "bytes=0-99" still qualifies and "bytes=0-49" does not.
  const bool sendChecksums = !request.headers.get("x-amz-checksum-mode").empty() &&
                             fileOffset == 0 && range->length == meta->fileSize;
  setStoredHeaders(headers, meta->props, overridden, sendChecksums);
  if (auto stored = meta->props.find(std::string(kTagsRecordKey)); stored != meta->props.end()) {
    // Tags that cannot be decoded, or an empty set, leave the count header out without failing the
    // read.
    if (auto tags = decodeStoredTags(stored->second); tags && !tags->empty()) {
      headers.set("x-amz-tagging-count", std::to_string(tags->size()));
    }
  }

  // Headers must be complete by this point. The 206 follows the same test as Content-Range above,
  // so the two go together.
  out.writeHeader(rangeHeader.empty() ? 200 : 206);
  if (!sendBody || range->length <= 0) {
    return {};
  }
  auto sent = out.sendFile(object->file.get(), fileOffset, range->length);
  // A short send is a failure too, since Content-Length has already promised range->length bytes.
  if (!sent || *sent != range->length) {
    S3Error failure{
        S3ErrorCode::InternalError,
        util::formatText("readFileContents: %s",
                         sent ? util::formatText("sent %d of %d bytes", *sent, range->length)
                              : sent.error().message),
        "readFileContents",
        {},
        true};
    return std::unexpected(std::move(failure));
  }
  return {};
}

}  // namespace hollin::s3
