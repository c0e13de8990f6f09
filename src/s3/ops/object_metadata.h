// An object's metadata record as a write makes it: the request headers kept, the ETag and the
// verified checksum. Pure functions but for saveS3Metadata's attribute write; safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "s3/answers/s3_errors.h"
#include "s3/body/hashing_input_stream.h"
#include "s3/http_types.h"
#include "s3/ops/tag_sets.h"
#include "util/error.h"
#include "util/json.h"

namespace hollin::s3 {

// Most bytes of user metadata (names after "x-amz-meta-" plus values) one object may carry,
// so the whole record stays within what one extended attribute holds.
inline constexpr size_t kMaxUserMetadataBytes = 2048;

// Adds to `meta` the request headers an object keeps (names compared lower-cased):
// - "x-amz-" headers with exactly one value, under the name without that prefix, except
//   x-amz-date, the bare prefix, names containing "metadata-directive", and credentials
//   (names ending with "-signature", the session token x-amz-security-token, names holding
//   "-customer-key" or "credential");
// - never a key that the store or a write sets itself: "hollin-" keys, "etag", the content
//   headers, checksums ("x-amz-checksum-...") and their type, and the tagging headers
//   (x-amz-tagging and x-amz-tagging-directive), whose tags the store keeps itself;
// - "x-amz-sdk-checksum-algorithm" as "checksum-algorithm";
// - "content-type", "cache-control", "content-disposition", "content-language" and
//   "expires": their first value when not empty;
// - "content-encoding": its codings trimmed, lower-cased, without "aws-chunked", joined by
//   ", "; absent when nothing remains.
void getS3Metadata(const Request& request, util::Json& meta);

// Header values are octets; the record is JSON text, which holds only UTF-8. A value that is
// not valid UTF-8 (a Latin-1 byte such as 0xE9) is stored behind a NUL marker (no header value
// holds one) with each octet as its own code point, and comes back as the same octets;
// valid UTF-8 is stored as it is.
std::string storedHeaderValue(std::string_view value);
std::string headerValueFromStore(std::string_view stored);

// Fails with InvalidArgument when the request's user metadata exceeds kMaxUserMetadataBytes.
S3Status validateS3MetadataSize(const Request& request);

// The ETag without quotes, the first rule that gives one: knownMd5Hex when it is 32 hex
// digits; the MD5 the stream computed while reading (when it has one); the Content-MD5 in
// hex; the empty-body MD5 for a contentLength of 0; else 32 random hex digits seeded by
// randomSeed.
std::string makeEtagFromRequestHeader(const Request& request, const HashingInputStream* stream,
                                      std::string_view knownMd5Hex, std::string_view randomSeed,
                                      int64_t contentLength);

// What a stored body adds to its record besides the request headers.
struct BodyDigests {
  const HashingInputStream* stream = nullptr;  // read to its end; may be null
  std::string knownMd5Hex;                     // an MD5 known before reading, or empty
  int64_t contentLength = 0;
  std::string checksumAlgorithm;  // lower-case ("crc32"), empty when none was verified
  std::string checksumBase64;     // the verified checksum of the body
};

// The record of a stored body: getS3Metadata, "etag" from makeEtagFromRequestHeader (seeded
// with path), and, when a checksum was verified, "Checksum" + ALG upper-cased set to it with
// "checksum-type" FULL_OBJECT.
util::Json makeS3Metadata(const Request& request, const BodyDigests& digests,
                          std::string_view path);

// makeS3Metadata with the object's tags (tag_sets.h), written onto the open file fd (path
// names it in errors). Fails with the attribute write's error; ENOSPC or E2BIG there means
// the record is too large for the file system.
Result<util::Json> saveS3Metadata(const Request& request, const BodyDigests& digests,
                                  const TagSet& tags, int fd, const std::string& path);

}  // namespace hollin::s3
