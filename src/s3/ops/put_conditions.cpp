/*
 * Decides whether a write may take a path by testing the request's If-Match and If-None-Match
 * against the entry already there. makePutCondition wraps validatePutEtag in a callback run on
 * each path it is given, which hands the store an errno and leaves the full S3Error in the
 * caller's lastFailure. When the placement then fails, placementFailure uses the errno to choose
 * between that kept error and an answer of its own.
 */
#include "s3/ops/put_conditions.h"

#include <cerrno>
#include <sys/stat.h>

#include "s3/answers/s3_errors.h"
#include "store/fs_ops.h"
#include "store/metadata_xattr.h"
#include "util/format.h"
#include "util/json.h"

namespace hollin::s3 {
namespace {

// Strips at most one quote from each end, independently: "abc" in quotes becomes abc, while
// W/"abc" keeps its inner quote and so differs from abc. The result views the argument's
// characters.
std::string_view withoutQuotes(std::string_view value) {
  if (value.starts_with('"')) {
    value.remove_prefix(1);
  }
  if (value.ends_with('"')) {
    value.remove_suffix(1);
  }
  return value;
}

S3Error failure(S3ErrorCode code, std::string message) {
  return s3Error(code, std::move(message), "validatePutEtag");
}

}  // namespace

PutConditionCheck validatePutEtag(const Request* request, const std::string& path, bool isFolder) {
  PutConditionCheck outcome;
  if (request == nullptr) {
    return outcome;
  }
  const bool hasNoneMatch = request->headers.contains("if-none-match");
  const bool hasMatch = request->headers.contains("if-match");
  if (!hasNoneMatch && !hasMatch) {
    return outcome;
  }
  // The link itself is examined, not its target. A symbolic link, like a failed lstat, leaves
  // existing empty, so the path counts as holding nothing.
  if (auto st = store::lstatPath(path); st && !S_ISLNK(st->st_mode)) {
    outcome.existing = *st;
  }
  const bool exists = outcome.existing.has_value();
  const bool rightKind = exists && S_ISDIR(outcome.existing->st_mode) == isFolder;
  std::optional<std::string> storedEtag;
  // Reads the metadata on first use and keeps it, so a request with both headers reads it at most
  // once. A folder, or a file without readable metadata, compares as an empty ETag.
  auto etag = [&]() -> const std::string& {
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
      outcome.createOnly = true;
      if (rightKind) {
        outcome.failure = failure(S3ErrorCode::PreconditionFailed, "object exists");
        return outcome;
      }
    } else if (rightKind && value == etag()) {
      outcome.failure = failure(S3ErrorCode::PreconditionFailed,
                                util::formatText("file with etag \"%s\" already exists", value));
      return outcome;
    }
  }
  if (hasMatch) {
    const std::string_view value = withoutQuotes(request->headers.get("if-match"));
    // Ruled out before any ETag is compared, because the entry's ETag would say nothing about the
    // object being written.
    if (exists && !rightKind) {
      outcome.failure = failure(S3ErrorCode::NoSuchKey,
                                isFolder ? "error: not a directory" : "error: is a directory");
      outcome.otherKind = true;
      return outcome;
    }
    if (!exists) {
      outcome.failure = failure(S3ErrorCode::NoSuchKey, "object did not exist");
      return outcome;
    }
    if (value != "*" && value != etag()) {
      outcome.failure = failure(S3ErrorCode::PreconditionFailed,
                                util::formatText("file with etag \"%s\" was not found", value));
      return outcome;
    }
  }
  return outcome;
}

store::PutCondition makePutCondition(const Request& request, bool isFolder,
                                     std::optional<S3Error>& lastFailure) {
  if (!request.headers.contains("if-match") && !request.headers.contains("if-none-match")) {
    return {};
  }
  return [&request, isFolder, &lastFailure](const std::string& path) {
    PutConditionCheck check = validatePutEtag(&request, path, isFolder);
    store::ConditionOutcome outcome{std::nullopt, check.existing, check.createOnly};
    if (check.failure) {
      // A file write that meets a folder gives EISDIR, a folder write that meets a file gives
      // ENOTDIR, and every other refusal gives ECANCELED.
      const int code = !check.otherKind ? ECANCELED : isFolder ? ENOTDIR : EISDIR;
      outcome.failure = Error{code, check.failure->message};
      lastFailure = std::move(check.failure);
    }
    return outcome;
  };
}

S3Error placementFailure(const Error& err, const std::optional<S3Error>& conditionFailure) {
  // Only ECANCELED brings back the kept error. lastFailure may still hold one from an earlier path
  // of the other kind, so its presence alone proves nothing.
  if (err.code == ECANCELED && conditionFailure) {
    return *conditionFailure;
  }
  if (err.code == EEXIST) {
    return s3Error(S3ErrorCode::PreconditionFailed, "object exists", "createObjectFrom");
  }
  // A vanished staging file or bucket is the request's failure, not a missing key.
  return s3ErrorFromStore(err, "createObjectFrom", S3ErrorCode::InvalidRequest);
}

}  // namespace hollin::s3
