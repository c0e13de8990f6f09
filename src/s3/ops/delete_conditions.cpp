// The conditions of a delete, checked on the entry about to be removed.
#include "s3/ops/delete_conditions.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "s3/answers/s3_errors.h"
#include "s3/ops/object_conditions.h"
#include "s3/s3_time.h"
#include "store/file_metadata.h"
#include "util/format.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

// Compares the ETag, size and time a request names with those of the stored entry and turns the
// first mismatch into a PreconditionFailed error. validateDeleteEtag does the comparing, and
// makeDeleteCondition wraps it in a callback that the store runs on a path, passing the failure's
// message on under ECANCELED. The outcome starts without a failure, so an early return that sets
// none lets the delete go ahead.
constexpr int64_t kOneSecondNs = 1'000'000'000;

S3Error preconditionFailed(std::string message) {
  return s3Error(S3ErrorCode::PreconditionFailed, std::move(message), "validateDeleteEtag");
}

}  // namespace

DeleteConditionOutcome validateDeleteEtag(const HeaderMap* headers, const std::string& path,
                                          bool folderKey) {
  DeleteConditionOutcome outcome;
  if (headers == nullptr) {
    return outcome;
  }
  const std::string_view ifMatch = util::trimQuotes(headers->get(kIfMatch));
  const std::string_view ifMatchSize = util::trimQuotes(headers->get(kIfMatchSize));
  const std::string_view ifMatchTime = headers->get(kIfMatchLastModifiedTime);
  // Decided before the stat, so a delete without conditions costs no file access here and leaves
  // info unset.
  if (ifMatch.empty() && ifMatchSize.empty() && ifMatchTime.empty()) {
    return outcome;
  }

  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return outcome;  // nothing here to remove, so nothing to protect
  }
  // Set before the kind check, so the caller gets the status even of an entry this removal skips.
  outcome.info = info;
  if (S_ISDIR(info.st_mode) != folderKey) {
    return outcome;  // the removal skips this entry for the next layer, checked there
  }
  auto meta = store::getFileMetadata(-1, &info, path, "");
  if (!meta) {
    return outcome;  // vanished since the stat: a delete of a missing key
  }

  // The header lost its quotes above and the stored ETag has none, so "abc" in quotes matches abc.
  // A "*" is met by the entry having been found.
  if (!ifMatch.empty() && ifMatch != "*" && ifMatch != meta->etag) {
    outcome.failure =
        preconditionFailed(util::formatText("object with etag \"%s\" was not found", ifMatch));
    return outcome;
  }
  if (!ifMatchSize.empty()) {
    // Text that is no integer fails like a wrong size.
    const std::optional<int64_t> expected = util::parseInteger(ifMatchSize);
    if (!expected || *expected != meta->fileSize) {
      outcome.failure =
          preconditionFailed(util::formatText("object size (%d) did not match expected size (%d)",
                                              meta->fileSize, expected.value_or(0)));
      return outcome;
    }
  }
  if (!ifMatchTime.empty()) {
    auto diff = compareTimestamps(meta->lastModified, ifMatchTime);
    // Both bounds are excluded: against a header of 12:00:05, a modification at 12:00:05.9 passes
    // and one at 12:00:06.0 fails. The window absorbs the fraction of a second that an HTTP date
    // cannot carry.
    if (!diff || *diff <= -kOneSecondNs || *diff >= kOneSecondNs) {
      outcome.failure = preconditionFailed(util::formatText(
          "object timestamp (%s) was not within one second of the provided timestamp (%s)",
          formatHttpTime(std::chrono::time_point_cast<TimePoint::duration>(meta->lastModified)),
          ifMatchTime));
      return outcome;
    }
  }
  return outcome;
}

store::DeleteCondition makeDeleteCondition(const HeaderMap* headers, bool folderKey) {
  if (headers == nullptr || (headers->get(kIfMatch).empty() && headers->get(kIfMatchSize).empty() &&
                             headers->get(kIfMatchLastModifiedTime).empty())) {
    return {};
  }
  // Each call validates afresh, so an entry is judged by the metadata at its own path.
  return [headers, folderKey](const std::string& path) -> std::optional<Error> {
    auto failure = validateDeleteEtag(headers, path, folderKey).failure;
    if (!failure) {
      return std::nullopt;
    }
    return Error{ECANCELED, std::move(failure->message)};
  };
}

}  // namespace hollin::s3
