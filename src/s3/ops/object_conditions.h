// Byte ranges and conditional headers of object reads (also used by copies, renames and
// deletions with their own header prefixes). Pure functions apart from the optional writer
// and the caller's callbacks; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "s3/answers/s3_errors.h"
#include "s3/http_types.h"
#include "store/file_metadata.h"
#include "util/error.h"

namespace hollin::s3 {

// A sub-span of a selected span: offset within it and length in bytes.
struct ByteRange {
  int64_t offset = 0;
  int64_t length = 0;
};

// Reads a Range header against a span of `size` bytes. An empty header selects the whole
// span. "bytes=a-b" selects a..b, a last byte beyond the span is cut to the span's end;
// "bytes=a-" selects from a to the end; "bytes=-n" the last n bytes (all of them when n is
// larger). Fails (error code 0; the caller answers InvalidRange) for a header not starting
// with "bytes=", without numbers, with several ranges, with b < a, with a first byte at or
// beyond the end, or selecting no bytes at all.
Result<ByteRange> getHttpByteRange(std::string_view header, int64_t size);

// modTime minus the HTTP date `httpDate` (only the "Mon, 02 Jan 2006 15:04:05 GMT" layout) in
// nanoseconds: positive when the modification is later than the date, 0 when equal,
// negative when earlier. Fails when the date does not parse.
Result<int64_t> compareTimestamps(store::FileTime modTime, std::string_view httpDate);

// The stored ETag (without quotes) and the modification time of the object being checked;
// each is called at most once, and only when a condition needs it.
using EtagGetter = std::function<std::string()>;
using ModTimeGetter = std::function<store::FileTime()>;

// Applies prefix + "if-match", "if-none-match", "if-modified-since" and "if-unmodified-since"
// (prefix "" for reads, "x-amz-copy-source-" for copies, "x-amz-rename-source-" for renames)
// in that order; values lose their double quotes at both ends and ETags compare without
// case ("*" is an ordinary value). A null request passes. Fails with PreconditionFailed
// ("If-Match", "If-Unmodified-Since") or NotModified ("If-None-Match", "If-Modified-Since"); an
// unparsable date fails its condition. On an ETag failure the writer (when given) gets the header
// "ETag" with the stored ETag in quotes.
S3Status validateGetEtag(const Request* request, ResponseWriter* writer, const EtagGetter& etag,
                         const ModTimeGetter& modTime, std::string_view prefix);

}  // namespace hollin::s3
