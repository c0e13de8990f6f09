/*
 * Turns a Range header into an offset and length inside an object, and decides whether conditional
 * headers let a request go ahead. The two jobs share no state. Range parsing collects the numbers
 * in the header, picks one of three forms by their count and the position of the dash, then checks
 * the result against the size. The conditions compare the stored ETag and modification time,
 * fetched through callbacks only when a header needs them, and the first one that fails decides
 * the answer.
 */
#include "s3/ops/object_conditions.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include "s3/answers/s3_errors.h"
#include "util/format.h"
#include "util/http_date.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

using namespace std::chrono;

constexpr std::string_view kBytesPrefix = "bytes=";
// Digit runs beyond this saturate; any such value lies beyond every file.
constexpr int64_t kNumberCap = std::numeric_limits<int64_t>::max() / 4;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Everything that is not a digit only separates numbers, so signs are lost: "bytes=5-9" gives 5
// and 9, "bytes=-5" gives just 5. The caller has to look at the dash itself.
std::vector<int64_t> digitRuns(std::string_view text) {
  std::vector<int64_t> numbers;
  size_t i = 0;
  while (i < text.size()) {
    if (!isDigit(text[i])) {
      ++i;
      continue;
    }
    int64_t value = 0;
    while (i < text.size() && isDigit(text[i])) {
      // The test comes before the multiplication, so value * 10 + 9 stays below the cap and cannot
      // overflow. Once capped, a value stays capped whatever digits follow.
      value = value >= kNumberCap / 10 ? kNumberCap : value * 10 + (text[i] - '0');
      ++i;
    }
    numbers.push_back(value);
  }
  return numbers;
}

}  // namespace

Result<ByteRange> getHttpByteRange(std::string_view header, int64_t size) {
  // No header selects the whole object, and this return skips the checks below, so an empty object
  // is readable. With a range, an empty object always fails, since no offset is below size 0.
  if (header.empty()) {
    return ByteRange{0, size};
  }
  if (!header.starts_with(kBytesPrefix)) {
    return fail("Range did not start with \"bytes=\"");
  }
  const std::vector<int64_t> numbers = digitRuns(header);
  if (numbers.empty()) {
    return fail("Range did not contain any numbers");
  }
  if (numbers.size() > 2) {
    return fail("S3 does not support multiple ranges");
  }
  ByteRange range;
  if (numbers.size() == 2) {
    const int64_t first = numbers[0];
    const int64_t last = numbers[1];
    // Equal ends are valid and select one byte. For size 10, "bytes=2-5" gives offset 2 and length
    // 4, while "bytes=2-99" is cut at byte 9 and gives length 8.
    if (last < first) {
      return fail(
          util::formatText("Invalid range size %d (object size: %d)", last - first + 1, size));
    }
    range.offset = first;
    // A last byte beyond the span means "to the end", as HTTP has it.
    range.length = std::min(last, size - 1) - first + 1;
  } else if (header.substr(kBytesPrefix.size()).starts_with("-")) {
    // The last bytes of the object: for size 10, "bytes=-3" gives length 3 at offset 7, and
    // "bytes=-30" gives all 10 from offset 0.
    const int64_t suffix = numbers[0];
    if (suffix == 0) {
      return fail(util::formatText("Invalid range size %d (object size: %d)", suffix, size));
    }
    range.length = std::min(suffix, size);  // a longer suffix selects the whole span
    range.offset = size - range.length;
  } else {
    // An open end: "bytes=4-" on size 10 gives offset 4 and length 6. A lone "bytes=4" is refused.
    if (!header.ends_with("-")) {
      return fail("Offset-only range did not end with \"-\"");
    }
    range.offset = numbers[0];
    range.length = size - range.offset;
  }
  // An empty selection would need a Content-Range such as "bytes 10-9/10", which is no range.
  if (range.offset >= size) {
    return fail(util::formatText("Invalid range offset %d (object size: %d)", range.offset, size));
  }
  if (range.length <= 0 || range.offset + range.length > size) {
    return fail(util::formatText("Unsatisfiable range: offset %d, size %d, object size %d",
                                 range.offset, range.length, size));
  }
  return range;
}

// The result is negative when the object is older than the date and positive when it is newer; a
// date that does not parse is a failure.
Result<int64_t> compareTimestamps(store::FileTime modTime, std::string_view httpDate) {
  auto date = util::parseStrictHttpDate(httpDate);
  if (!date) {
    return fail(util::formatText("\"%s\" is not an HTTP date", httpDate));
  }
  // In 128 bits: a date in nanoseconds overflows 64 bits past the year 2262, and a client may
  // send any year up to 9999.
  const __int128 diff = static_cast<__int128>(modTime.time_since_epoch().count()) -
                        static_cast<__int128>(date->time_since_epoch().count()) * 1'000'000'000;
  // Clamping keeps the sign, which a plain narrowing could flip.
  return static_cast<int64_t>(std::clamp<__int128>(diff, std::numeric_limits<int64_t>::min(),
                                                   std::numeric_limits<int64_t>::max()));
}

S3Status validateGetEtag(const Request* request, ResponseWriter* writer, const EtagGetter& etag,
                         const ModTimeGetter& modTime, std::string_view prefix) {
  if (request == nullptr) {
    return {};
  }
  // The prefix goes before each header name, so "x-amz-copy-source-" would read
  // "x-amz-copy-source-if-match".
  const std::string name(prefix);
  const auto& headers = request->headers;
  const std::string_view ifMatch = util::trimQuotes(headers.get(name + "if-match"));
  const std::string_view ifNoneMatch = util::trimQuotes(headers.get(name + "if-none-match"));
  const std::string_view ifModifiedSince = headers.get(name + "if-modified-since");
  const std::string_view ifUnmodifiedSince = headers.get(name + "if-unmodified-since");

  std::optional<std::string> stored;
  // Calls the getter on first use and keeps its result, so a request without conditions never
  // fetches the ETag. modifiedTime does the same for the time.
  auto storedEtag = [&]() -> const std::string& {
    if (!stored) {
      stored = etag();
    }
    return *stored;
  };
  std::optional<store::FileTime> modified;
  auto modifiedTime = [&]() {
    if (!modified) {
      modified = modTime();
    }
    return *modified;
  };
  // Sends the current ETag along with the failure, if there is a writer. The date conditions below
  // fail without it.
  auto failEtag = [&](S3ErrorCode code, std::string_view message) -> S3Status {
    if (writer != nullptr) {
      writer->headers().set("ETag", "\"" + storedEtag() + "\"");
    }
    return s3Fail(code, std::string(message));
  };

  if (!ifMatch.empty() && !util::equalsIgnoreCase(storedEtag(), ifMatch)) {
    return failEtag(S3ErrorCode::PreconditionFailed, "If-Match");
  }
  if (!ifNoneMatch.empty() && util::equalsIgnoreCase(storedEtag(), ifNoneMatch)) {
    return failEtag(S3ErrorCode::NotModified, "If-None-Match");
  }
  // An If-None-Match header takes precedence: once it has passed, the date is not looked at.
  // If-Match does the same for If-Unmodified-Since below.
  if (!ifModifiedSince.empty() && ifNoneMatch.empty()) {
    auto diff = compareTimestamps(modifiedTime(), ifModifiedSince);
    if (!diff || *diff < 0) {
      return s3Fail(S3ErrorCode::NotModified, "If-Modified-Since");
    }
  }
  if (!ifUnmodifiedSince.empty() && ifMatch.empty()) {
    auto diff = compareTimestamps(modifiedTime(), ifUnmodifiedSince);
    if (!diff || *diff > 0) {
      return s3Fail(S3ErrorCode::PreconditionFailed, "If-Unmodified-Since");
    }
  }
  return {};
}

}  // namespace hollin::s3
