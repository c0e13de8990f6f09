// Range, conditional and date headers: the byte-range reader against a span of fuzzed size,
// the three HTTP date forms, the compact signing time, the conditional request checks
// (reads, copies, deletions) and the item counts of listings.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "input_helpers.h"
#include "s3/auth/signature.h"
#include "s3/ops/delete_conditions.h"
#include "s3/ops/object_conditions.h"
#include "s3/request_values.h"
#include "util/http_date.h"

using namespace hollin;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

const char* const kConditionNames[] = {"If-Match",
                                       "If-None-Match",
                                       "If-Modified-Since",
                                       "If-Unmodified-Since",
                                       "Range",
                                       "x-amz-copy-source-if-match",
                                       "x-amz-copy-source-if-modified-since",
                                       "x-amz-if-match-size",
                                       "x-amz-if-match-last-modified-time"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const int64_t span = static_cast<int64_t>(in.number(UINT64_MAX) >> 1);
  const std::string value(in.line());

  if (auto range = s3::getHttpByteRange(value, span)) {
    // An empty header selects the whole span, which may be empty; a range never is.
    check(range->offset >= 0 && range->length >= 0 && range->offset <= span &&
              range->length <= span - range->offset && (range->length > 0 || value.empty()),
          "range lies within the span");
  }
  util::parseHttpDate(value);
  if (auto strict = util::parseStrictHttpDate(value)) {
    check(util::parseHttpDate(value) == strict, "strict date agrees with the general parser");
  }
  util::parseNumericZoneHttpDate(value);
  s3::parseRequestTime(value, true);
  s3::parseRequestTime(value, false);
  const store::FileTime modTime{std::chrono::seconds(1714979289)};
  s3::compareTimestamps(modTime, value);
  s3::validateS3ItemCount(value, 1000, "ListObjects", "max-keys");
  s3::validateS3ItemCount(value, 0, "ListParts", "part-number-marker");

  // The remaining lines as headers of a conditional read, copy and deletion.
  s3::Request request;
  while (!in.empty()) {
    const std::string_view line = in.line();
    const size_t pick = line.empty() ? 0 : static_cast<uint8_t>(line[0]);
    request.headers.add(kConditionNames[pick % std::size(kConditionNames)],
                        line.empty() ? line : line.substr(1));
  }
  for (const char* prefix : {"", "x-amz-copy-source-"}) {
    s3::validateGetEtag(
        &request, nullptr, [] { return std::string("9b2cf535f27731c974343645a3985328"); },
        [&] { return modTime; }, prefix);
  }
  s3::validateDeleteEtag(&request.headers, fuzz::scratchFolder(), true);
  return 0;
}
