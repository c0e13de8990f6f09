/*
 * Decides whether a write may take a path, from If-None-Match and If-Match. validatePutEtag looks
 * at the entry once, tests If-None-Match before If-Match and returns on the first failure. The
 * outcome hands on the entry that was found, the failure if there is one, and the failure to use
 * should the name be taken later.
 */
#include "s3/put_conditions.h"

#include <cerrno>
#include <sys/stat.h>

#include "s3/s3_errors.h"
#include "store/fs_ops.h"
#include "store/metadata_xattr.h"
#include "util/format.h"
#include "util/json.h"

namespace hollin::s3 {
namespace {

std::string_view withoutQuotes(std::string_view value) {
  if (value.starts_with('"')) {
    value.remove_prefix(1);
  }
  if (value.ends_with('"')) {
    value.remove_suffix(1);
  }
  return value;
}

store::ObjectFailure failure(int index, std::string message, int code = 0) {
  return store::ObjectFailure{Error{code, std::move(message)}, index};
}

}  // namespace

store::ConditionOutcome validatePutEtag(const Request* request, const std::string& path,
                                        bool isFolder) {
  store::ConditionOutcome outcome;
  if (request == nullptr) {
    return outcome;
  }
  const bool hasNoneMatch = request->headers.contains("if-none-match");
  const bool hasMatch = request->headers.contains("if-match");
  if (!hasNoneMatch && !hasMatch) {
    return outcome;
  }
  // A symbolic link counts as no entry. Without either header the lookup is skipped, so an empty
  // existing does not prove the path free.
  if (auto st = store::lstatPath(path); st && !S_ISLNK(st->st_mode)) {
    outcome.existing = *st;
  }
  const bool exists = outcome.existing.has_value();
  // False for an entry of the other kind too: a file where a folder is to go exists but is not
  // rightKind.
  const bool rightKind = exists && S_ISDIR(outcome.existing->st_mode) == isFolder;
  std::optional<std::string> storedEtag;
  auto etag = [&]() -> const std::string& {
    // Read on first use and kept, so "*" costs no metadata read. The emplace comes first: when the
    // metadata cannot be read, the ETag stays an empty text and is not tried again.
    if (!storedEtag) {
      storedEtag.emplace();
      if (rightKind && !isFolder) {
        if (auto meta = store::readJsonMeta(path)) {
          *storedEtag = util::jsonString(*meta, "etag");
        }
      }
    }
    return *storedEtag;
  };

  if (hasNoneMatch) {
    const std::string_view value = withoutQuotes(request->headers.get("if-none-match"));
    if (value == "*") {
      // Checked again atomically by the placement, which never replaces an entry then.
      outcome.whenTaken = failure(kS3PreconditionFailed, "object exists");
      if (rightKind) {
        outcome.failure = failure(kS3PreconditionFailed, "object exists");
        return outcome;
      }
    } else if (rightKind && value == etag()) {
      outcome.failure = failure(kS3PreconditionFailed,
                                util::formatText("file with etag \"%s\" already exists", value));
      return outcome;
    }
  }
  if (hasMatch) {
    const std::string_view value = withoutQuotes(request->headers.get("if-match"));
    if (exists && !rightKind) {
      outcome.failure = isFolder ? failure(kS3NoSuchKey, "error: not a directory", ENOTDIR)
                                 : failure(kS3NoSuchKey, "error: is a directory", EISDIR);
      return outcome;
    }
    if (!exists) {
      outcome.failure = failure(kS3NoSuchKey, "object did not exist");
      return outcome;
    }
    if (value != "*" && value != etag()) {
      outcome.failure = failure(kS3PreconditionFailed,
                                util::formatText("file with etag \"%s\" was not found", value));
      return outcome;
    }
  }
  return outcome;
}

}  // namespace hollin::s3
